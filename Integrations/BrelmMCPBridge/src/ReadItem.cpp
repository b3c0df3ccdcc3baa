// "get_item": one accessible recording as its metadata or as a page of one of
// its saved texts, and the readers that every method shares.

#include <array>
#include <string>
#include <string_view>

#include "ReadInternals.hpp"
#include "ReadScopeView.hpp"

namespace brelm::read {

namespace {

constexpr std::int64_t defaultPageSize = 8000;
constexpr std::int64_t lowestPageSize = 100;
constexpr std::int64_t highestPageSize = 12000;

constexpr std::string_view metadataContent = "metadata";
constexpr std::array<std::string_view, 2> itemKinds = {"call", "imported"};
constexpr std::array<std::string_view, 4> contentKinds = {"metadata", "summary", "transcript", "notes"};

[[noreturn]] void fail(BridgeFailure failure) {
    throw BridgeError{failure};
}

template <std::size_t count>
bool isOneOf(std::string_view value, const std::array<std::string_view, count>& allowed) {
    for (std::string_view candidate : allowed) {
        if (text::equal(value, candidate)) {
            return true;
        }
    }
    return false;
}

// Steps 1 to 3: kind, id and lookup. An unknown kind, a missing id and an item
// outside the scope all look alike to the client, so none reveals which it was.
const BridgeItem& requestedItem(const RequestView& request) {
    const std::optional<std::string> kind = ReadService::string("kind", request.params, maxTextParameter);
    if (!kind || !isOneOf(*kind, itemKinds)) {
        fail(BridgeFailure::unauthorized);
    }
    const std::optional<std::string> id = ReadService::string("id", request.params, maxTextParameter);
    if (!id) {
        fail(BridgeFailure::unauthorized);
    }
    const BridgeItem* item = request.view.accessibleItem(ItemRef{*kind, *id});
    if (item == nullptr) {
        fail(BridgeFailure::unauthorized);
    }
    return *item;
}

std::string requestedContent(const RequestView& request) {
    std::string content =
        ReadService::string("content", request.params, maxTextParameter).value_or(std::string(metadataContent));
    if (!isOneOf(content, contentKinds)) {
        fail(BridgeFailure::invalidRequest);
    }
    if (text::equal(content, "notes") && !request.scope.allowNotes) {
        fail(BridgeFailure::unauthorized);
    }
    return content;
}

// Metadata never pages, so any paging key, even null, is a malformed request.
JSON metadataReply(const ReadService& service, const RequestView& request, const BridgeItem& item) {
    if (request.params.contains("cursor") || request.params.contains("page_size")) {
        fail(BridgeFailure::invalidRequest);
    }
    JSON metadata = metadataRead(service, request, item.ref);
    JSONObject evidence{
        {"item", item.toJSON()},
        {"participants", std::move(metadata)},
        {"projects", JSON(projectsOf(request, item.ref))},
    };
    return ReadService::envelope(std::move(evidence), JSONObject{{"complete", JSON(true)}},
                                 request.snapshot.timeZone);
}

JSON unavailableTextReply(const RequestView& request, const ItemRef& ref, std::string_view content,
                          const SavedContent& saved) {
    // A cursor continued a text that no longer exists in that form.
    if (request.params.contains("cursor")) {
        fail(BridgeFailure::staleCursor);
    }
    JSONObject evidence{
        {"item", ref.toJSON()},
        {"content_type", JSON(content)},
        {"state", JSON(saved.stateWord())},
    };
    JSONObject coverage{
        {"next_cursor", JSON(nullptr)},
        {"complete", JSON(saved.state == SavedContent::State::absent)},
    };
    return ReadService::envelope(std::move(evidence), std::move(coverage), request.snapshot.timeZone);
}

JSON textPageReply(ReadService& service, const RequestView& request, const ItemRef& ref, std::string_view content,
                   const std::string& text, std::int64_t pageSize) {
    // The text's own fingerprint ties a cursor to this very text as well as to the request.
    const std::string signature = request.signature + BridgeProtocol::fingerprint(text);
    const auto total = static_cast<std::int64_t>(text::graphemeCount(text));
    ReadService::Page page = service.page(request.params, signature, total, pageSize);

    JSONObject coverage = std::move(page.info);
    coverage.erase("total_candidates");
    coverage.emplace("total_characters", JSON(total));
    JSONObject evidence{
        {"item", ref.toJSON()},
        {"content_type", JSON(content)},
        {"state", JSON("available")},
        {"text", JSON(text::graphemeSlice(text, static_cast<std::size_t>(page.start),
                                          static_cast<std::size_t>(page.end)))},
        {"character_start", JSON(page.start)},
        {"character_end", JSON(page.end)},
    };
    return ReadService::envelope(std::move(evidence), std::move(coverage), request.snapshot.timeZone);
}

}  // namespace

JSON metadataRead(const ReadService& service, const RequestView& request, const ItemRef& ref) {
    if (request.cancelled()) {
        fail(BridgeFailure::staleCursor);
    }
    if (request.readers != nullptr) {
        return request.readers->metadata(ref);
    }
    return service.readMetadata()(ref);
}

SavedContent contentRead(const ReadService& service, const RequestView& request, const ItemRef& ref,
                         std::string_view kind) {
    // The answer of a cancelled retrieval is thrown away, so the host is spared the read.
    if (request.cancelled()) {
        return SavedContent::readError();
    }
    if (request.readers != nullptr) {
        return request.readers->content(ref, kind);
    }
    return service.readContent()(ref, kind);
}

JSONArray projectsOf(const RequestView& request, const ItemRef& ref) {
    return request.view.projectsOf(ref);
}

JSON getItem(ReadService& service, const RequestView& request) {
    const BridgeItem& item = requestedItem(request);
    const std::string content = requestedContent(request);
    if (text::equal(content, metadataContent)) {
        return metadataReply(service, request, item);
    }
    const std::int64_t pageSize =
        ReadService::integer("page_size", request.params, defaultPageSize, lowestPageSize, highestPageSize);
    const SavedContent saved = contentRead(service, request, item.ref, content);
    if (saved.state != SavedContent::State::available) {
        return unavailableTextReply(request, item.ref, content, saved);
    }
    return textPageReply(service, request, item.ref, content, saved.text, pageSize);
}

}  // namespace brelm::read

// "list_projects", "list_items" and "search_items". A page is a window of
// consecutive candidates: every candidate in it is scanned, so a page costs at
// most "limit" reads however rarely the candidates are reported.

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ReadExecute.hpp"
#include "ReadInternals.hpp"
#include "ReadScopeView.hpp"

namespace brelm::read {

namespace {

constexpr std::int64_t defaultLimit = 20;
constexpr std::int64_t lowestLimit = 1;
constexpr std::int64_t highestLimit = 50;

constexpr std::array<std::string_view, 3> itemSources = {"call", "file", "url"};

[[noreturn]] void fail(BridgeFailure failure) {
    throw BridgeError{failure};
}

// The limit is also the page size that service.page receives, so it bounds how many candidates one
// page scans, not how many entries it reports.
std::int64_t readLimit(const JSONObject& params) {
    return ReadService::integer("limit", params, defaultLimit, lowestLimit, highestLimit);
}

// The counts come from the view's memo; "accessible_item_count" covers the project and its
// accessible descendants, "direct_item_count" only its own members, each counting only items
// inside the scope.
JSON projectEntry(const RequestView& request, const BridgeProject& project) {
    const ProjectCounts counts = request.view.counts(project);
    // A parent outside the scope is not revealed, not even by its id.
    const bool parentShown = project.parentID && request.allowedProjectIDs.contains(*project.parentID);
    return JSONObject{
        {"id", JSON(project.id)},
        {"name", JSON(project.name)},
        {"parent_id", parentShown ? JSON(*project.parentID) : JSON(nullptr)},
        {"accessible_item_count", JSON(counts.accessible)},
        {"direct_item_count", JSON(counts.direct)},
    };
}

// The filters as the request gives them, in the order in which their failures show.
CandidateFilter candidateFilter(const RequestView& request) {
    const JSONObject& params = request.params;
    CandidateFilter filter;

    filter.source = ReadService::string("source", params, maxTextParameter);
    // Only the three item sources are accepted; any other present value is malformed rather than
    // matching nothing.
    if (filter.source) {
        const bool known = std::any_of(itemSources.begin(), itemSources.end(),
                                       [&](std::string_view known) { return text::equal(*filter.source, known); });
        if (!known) {
            fail(BridgeFailure::invalidRequest);
        }
    }

    filter.projectID = ReadService::string("project_id", params, maxTextParameter);
    if (filter.projectID) {
        // A project outside the scope fails as unauthorized, before "include_descendants" is
        // looked at.
        if (!request.allowedProjectIDs.contains(*filter.projectID)) {
            fail(BridgeFailure::unauthorized);
        }
        // "include_descendants" must be a JSON boolean; when absent, withDescendants keeps the
        // value CandidateFilter starts with.
        if (const auto found = params.find("include_descendants"); found != params.end()) {
            const std::optional<bool> flag = found->second.boolean();
            if (!flag) {
                fail(BridgeFailure::invalidRequest);
            }
            filter.withDescendants = *flag;
        }
    } else if (params.contains("include_descendants")) {
        fail(BridgeFailure::invalidRequest);
    }

    // Both dates are read against the snapshot's time zone.
    filter.start = ReadService::date("start", params, request.snapshot.timeZone);
    filter.end = ReadService::date("end", params, request.snapshot.timeZone);
    // The window must be non-empty: a start equal to the end is rejected as well as one after it.
    if (filter.start && filter.end && !(*filter.start < *filter.end)) {
        fail(BridgeFailure::invalidRequest);
    }
    return filter;
}

// The accessible items that pass every filter, in item order.
std::vector<const BridgeItem*> selectCandidates(const RequestView& request, const CandidateFilter& filter) {
    // The copy starts in item order, and erase_if keeps the order of what remains, so the
    // candidates stay in item order.
    std::vector<const BridgeItem*> items = request.accessibleItems;
    if (filter.source) {
        std::erase_if(items, [&](const BridgeItem* item) { return !text::equal(item->source, *filter.source); });
    }
    if (filter.projectID) {
        // Membership is taken over the union of the selected projects' members, so an item in
        // several selected projects stays once.
        const text::TextSet root{*filter.projectID};
        const text::TextSet selected =
            filter.withDescendants ? ReadService::descendants(root, request.accessibleProjects) : root;
        const ItemRefSet members = membersOf(projectIdFilter(request.accessibleProjects, selected));
        std::erase_if(items, [&](const BridgeItem* item) { return !members.contains(item->ref); });
    }
    const CreationWindow window{filter.start, filter.end};
    // The creation window is applied on every call; it is left to CreationWindow to pass items
    // when a bound is absent.
    std::erase_if(items, [&](const BridgeItem* item) { return !window(*item); });
    return items;
}

// The candidates of the request; the view keeps those of its latest filters.
Candidates candidatesOf(const RequestView& request) {
    // The filters are parsed first, so a malformed or unauthorized filter fails before any
    // selection; selectCandidates only runs when the view holds no list for an equal filter.
    const CandidateFilter filter = candidateFilter(request);
    return request.view.candidates(filter, [&] { return selectCandidates(request, filter); });
}

// A present text parameter that is blank after trimming is malformed.
std::optional<std::string> nonBlank(std::string_view key, const JSONObject& params) {
    std::optional<std::string> value = ReadService::string(key, params, maxTextParameter);
    // Absent stays nullopt; only a present value that trims to nothing fails, so "  " is
    // malformed.
    if (value && text::trim(*value).empty()) {
        fail(BridgeFailure::invalidRequest);
    }
    return value;
}

// The names of the participant filter: the string "attendees", then the string
// values of "speaker_names"; metadata of any other shape names nobody.
std::vector<std::string> participantNames(const JSON& metadata) {
    std::vector<std::string> names;
    const JSONObject* object = metadata.object();
    // Non-object metadata yields no names, so a participant filter then drops the item.
    if (object == nullptr) {
        return names;
    }
    // "attendees" counts only when it is an array, "speaker_names" only when it is an object,
    // whose member values supply names.
    if (const auto found = object->find("attendees"); found != object->end() && found->second.array()) {
        names = stringValues(*found->second.array());
    }
    if (const auto found = object->find("speaker_names"); found != object->end() && found->second.object()) {
        std::vector<std::string> speakers = stringValues(*found->second.object());
        names.insert(names.end(), std::make_move_iterator(speakers.begin()), std::make_move_iterator(speakers.end()));
    }
    return names;
}

JSON readIssue(const ItemRef& ref, std::string_view contentType, std::string_view state) {
    return JSONObject{
        {"item", ref.toJSON()},
        {"content_type", JSON(contentType)},
        {"state", JSON(state)},
    };
}

// The page maps every failure of the host's metadata reader, whatever it is,
// to a read issue and goes on with the next read.
std::optional<JSON> metadataOrNothing(const ReadService& service, const RequestView& request, const ItemRef& ref) {
    // This also catches the staleCursor that metadataRead throws on cancellation, which is why
    // scanCandidate tests cancellation itself before reading.
    try {
        return metadataRead(service, request, ref);
    } catch (...) {
        return std::nullopt;
    }
}

// foldedParticipant is already passed through foldParticipant, so matching compares folded text
// only.
struct ScanFilters {
    std::optional<std::string> foldedParticipant;
    std::optional<std::string> query;  // trimmed; search only
};

// entries holds the reported candidates; readIssues holds the failed reads of every scanned
// candidate, reported or not.
struct Scan {
    JSONArray entries;
    JSONArray readIssues;
};

void scanCandidate(const ReadService& service, const RequestView& request, const ScanFilters& filters,
                   const BridgeItem& item, Scan& scan) {
    // This test is what ends the page with staleCursor; a cancellation seen only inside
    // metadataRead would become a read issue.
    if (request.cancelled()) {
        fail(BridgeFailure::staleCursor);
    }
    std::optional<JSON> metadata = metadataOrNothing(service, request, item.ref);
    const std::optional<std::string>& participant = filters.foldedParticipant;
    // Unreadable metadata is always a read issue; with a participant filter the item cannot be
    // matched and is dropped, without one it is still reported.
    if (!metadata) {
        scan.readIssues.push_back(readIssue(item.ref, "metadata", "read_error"));
        if (participant) {
            return;
        }
    } else if (participant && !participantMatch(participantNames(*metadata), *participant)) {
        return;
    }

    // The transcript is read even without a query, since each entry reports its transcript_state.
    const SavedContent transcript = contentRead(service, request, item.ref, "transcript");
    const bool available = transcript.state == SavedContent::State::available;
    bool reported = true;
    if (filters.query) {
        const bool titleMatch = service.matches()(item.title, *filters.query);
        // With a query, any transcript that is not available is recorded as an issue under its
        // state word and the item survives only on a title match.
        if (!available) {
            scan.readIssues.push_back(readIssue(item.ref, "transcript", transcript.stateWord()));
            reported = titleMatch;
        } else {
            const bool textMatch = service.matches()(transcript.text, *filters.query);
            reported = titleMatch || textMatch;
        }
    } else if (transcript.state == SavedContent::State::readError) {
        scan.readIssues.push_back(readIssue(item.ref, "transcript", transcript.stateWord()));
    }
    if (!reported) {
        return;
    }
    JSONObject entry;
    entry.emplace("item", item.toJSON());
    // Unreadable metadata is reported as {"state": "read_error"} in place of the participants.
    entry.emplace("participants", metadata ? std::move(*metadata) : JSON(JSONObject{{"state", JSON("read_error")}}));
    entry.emplace("transcript_state", JSON(transcript.stateWord()));
    entry.emplace("projects", JSON(projectsOf(request, item.ref)));
    scan.entries.emplace_back(std::move(entry));
}

}  // namespace

JSON listProjects(ReadService& service, const RequestView& request) {
    const std::int64_t limit = readLimit(request.params);
    // Projects are paged in project order, and the cursor is tied to the request signature alone.
    const auto total = static_cast<std::int64_t>(request.accessibleProjects.size());
    ReadService::Page page = service.page(request.params, request.signature, total, limit);

    JSONArray entries;
    for (std::int64_t index = page.start; index < page.end; ++index) {
        entries.push_back(projectEntry(request, *request.accessibleProjects[static_cast<std::size_t>(index)]));
    }
    return ReadService::envelope(JSON(std::move(entries)), JSON(std::move(page.info)), request.snapshot.timeZone);
}

JSON listItems(ReadService& service, const RequestView& request, bool search) {
    // Holding candidatesKept keeps the shared list alive while `candidates` refers to it, even if
    // the view's memo evicts that filter meanwhile.
    const Candidates candidatesKept = candidatesOf(request);
    const std::vector<const BridgeItem*>& candidates = *candidatesKept;
    ScanFilters filters;
    // Participant and query are parsed after the candidate filters, so those failures show first.
    if (const auto participant = nonBlank("participant", request.params)) {
        filters.foldedParticipant = foldParticipant(*participant);
    }
    if (search) {
        const auto query = nonBlank("query", request.params);
        if (!query) {
            fail(BridgeFailure::invalidRequest);
        }
        filters.query = text::trim(*query);
    }
    const std::int64_t limit = readLimit(request.params);
    // The total counts candidates, not matches; paging walks candidates, so a page may report
    // fewer entries than it scanned.
    const auto total = static_cast<std::int64_t>(candidates.size());
    ReadService::Page page = service.page(request.params, request.signature, total, limit);

    Scan scan;
    for (std::int64_t index = page.start; index < page.end; ++index) {
        scanCandidate(service, request, filters, *candidates[static_cast<std::size_t>(index)], scan);
    }

    JSONObject coverage = std::move(page.info);
    // A page is complete only when it reaches the last candidate with no read issue: a final page
    // with one transcript read error still reports false.
    const bool complete = page.end == total && scan.readIssues.empty();
    coverage.emplace("read_issues", JSON(std::move(scan.readIssues)));
    // The number scanned is the page width, which may exceed the number of entries.
    coverage.emplace("scanned_candidates", JSON(page.end - page.start));
    coverage.emplace("retrieval_complete", JSON(complete));
    return ReadService::envelope(JSON(std::move(scan.entries)), JSON(std::move(coverage)),
                                 request.snapshot.timeZone);
}

}  // namespace brelm::read

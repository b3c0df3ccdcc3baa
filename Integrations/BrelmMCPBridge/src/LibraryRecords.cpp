// JSON forms of the library records. The keys are the field names; an absent
// optional field is left out, and date-times are internet date-times in UTC.

#include "brelm/LibraryRecords.hpp"

#include <string>
#include <string_view>

namespace brelm {

namespace {

const JSONObject& objectOf(const JSON& value, std::string_view record) {
    const JSONObject* object = value.object();
    if (object == nullptr) {
        throw JSONReadError(std::string(record) + " is not a JSON object");
    }
    return *object;
}

const JSON& required(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw JSONReadError("missing key \"" + std::string(key) + "\"");
    }
    return found->second;
}

const std::string& stringValue(const JSON& value, std::string_view key) {
    const std::string* text = value.string();
    if (text == nullptr) {
        throw JSONReadError("key \"" + std::string(key) + "\" is not a string");
    }
    return *text;
}

const std::string& requiredString(const JSONObject& object, std::string_view key) {
    return stringValue(required(object, key), key);
}

// A missing key and a null value are both absent.
const JSON* optionalValue(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->second.isNull()) {
        return nullptr;
    }
    return &found->second;
}

// Whole seconds first, as the records are written; fractions from other writers.
Instant dateValue(const JSON& value, std::string_view key) {
    const std::string& text = stringValue(value, key);
    if (auto instant = parseInternetDateTime(text, false)) {
        return *instant;
    }
    if (auto instant = parseInternetDateTime(text, true)) {
        return *instant;
    }
    throw JSONReadError("key \"" + std::string(key) + "\" is not an internet date-time");
}

std::optional<Instant> optionalDate(const JSONObject& object, std::string_view key) {
    const JSON* value = optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return dateValue(*value, key);
}

}  // namespace

// ItemRef

JSON ItemRef::toJSON() const {
    return JSONObject{{"kind", JSON(kind)}, {"id", JSON(id)}};
}

ItemRef ItemRef::fromJSON(const JSON& value) {
    const JSONObject& object = objectOf(value, "ItemRef");
    return ItemRef{requiredString(object, "kind"), requiredString(object, "id")};
}

std::size_t ItemRefHash::operator()(const ItemRef& ref) const noexcept {
    std::size_t seed = text::hash(ref.kind);
    // The usual golden-ratio mix, so that swapping kind and id changes the hash.
    seed ^= text::hash(ref.id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

// BridgeItem

JSON BridgeItem::toJSON() const {
    JSONObject object{
        {"ref", ref.toJSON()},
        {"title", JSON(title)},
        {"createdAt", JSON(formatInternetDateTime(createdAt))},
        {"source", JSON(source)},
        {"status", JSON(status)},
    };
    if (scheduledStart) {
        object.emplace("scheduledStart", JSON(formatInternetDateTime(*scheduledStart)));
    }
    if (scheduledEnd) {
        object.emplace("scheduledEnd", JSON(formatInternetDateTime(*scheduledEnd)));
    }
    return object;
}

// A JSON object writes its keys in byte order whether sorting is asked for or
// not, so this one order serves both option sets.
void BridgeItem::writeTo(std::string& out, JSONWriteOptions options) const {
    const bool slashes = options.escapeSlashes;
    // Keys and date-times are plain ASCII with nothing to escape, so they go
    // in as they are, together with the punctuation around them: the request
    // signature writes every item of the library this way.
    out += "{\"createdAt\":\"";
    appendInternetDateTime(out, createdAt);
    out += "\",\"ref\":{\"id\":";
    writeJSONString(out, ref.id, slashes);
    out += ",\"kind\":";
    writeJSONString(out, ref.kind, slashes);
    out += '}';
    if (scheduledEnd) {
        out += ",\"scheduledEnd\":\"";
        appendInternetDateTime(out, *scheduledEnd);
        out += '"';
    }
    if (scheduledStart) {
        out += ",\"scheduledStart\":\"";
        appendInternetDateTime(out, *scheduledStart);
        out += '"';
    }
    out += ",\"source\":";
    writeJSONString(out, source, slashes);
    out += ",\"status\":";
    writeJSONString(out, status, slashes);
    out += ",\"title\":";
    writeJSONString(out, title, slashes);
    out += '}';
}

BridgeItem BridgeItem::fromJSON(const JSON& value) {
    const JSONObject& object = objectOf(value, "BridgeItem");
    BridgeItem item{
        .ref = ItemRef::fromJSON(required(object, "ref")),
        .title = requiredString(object, "title"),
        .createdAt = dateValue(required(object, "createdAt"), "createdAt"),
        .source = requiredString(object, "source"),
        .status = requiredString(object, "status"),
        .scheduledStart = std::nullopt,
        .scheduledEnd = std::nullopt,
    };
    item.scheduledStart = optionalDate(object, "scheduledStart");
    item.scheduledEnd = optionalDate(object, "scheduledEnd");
    return item;
}

// BridgeProject

JSON BridgeProject::toJSON() const {
    JSONArray memberArray;
    memberArray.reserve(members.size());
    for (const ItemRef& member : members) {
        memberArray.push_back(member.toJSON());
    }
    JSONObject object{{"id", JSON(id)}, {"name", JSON(name)}, {"members", JSON(std::move(memberArray))}};
    if (parentID) {
        object.emplace("parentID", JSON(*parentID));
    }
    return object;
}

BridgeProject BridgeProject::fromJSON(const JSON& value) {
    const JSONObject& object = objectOf(value, "BridgeProject");
    BridgeProject project;
    project.id = requiredString(object, "id");
    project.name = requiredString(object, "name");
    if (const JSON* parent = optionalValue(object, "parentID")) {
        project.parentID = stringValue(*parent, "parentID");
    }
    const JSONArray* memberArray = required(object, "members").array();
    if (memberArray == nullptr) {
        throw JSONReadError("key \"members\" is not an array");
    }
    // A repeated member collapses into one: members form a set.
    for (const JSON& member : *memberArray) {
        project.members.insert(ItemRef::fromJSON(member));
    }
    return project;
}

// SavedContent

std::string_view SavedContent::stateWord() const noexcept {
    switch (state) {
    case State::available:
        return "available";
    case State::absent:
        return "absent";
    case State::processing:
        return "processing";
    case State::readError:
        return "read_error";
    }
    return "absent";
}

}  // namespace brelm

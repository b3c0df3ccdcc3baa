#pragma once

// The records in which the host describes its library to the read service,
// and in which the read service embeds recordings in its replies. They hold
// data only and test nothing.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brelm/JSON.hpp"
#include "brelm/Text.hpp"
#include "brelm/Time.hpp"

namespace brelm {

// The identity of one recording: kind ("call" or "imported") and id.
struct ItemRef {
    std::string kind;
    std::string id;

    // Canonical text equality of kind, then id.
    friend bool operator==(const ItemRef& a, const ItemRef& b) {
        return text::equal(a.kind, b.kind) && text::equal(a.id, b.id);
    }

    JSON toJSON() const;                        // {"kind", "id"}
    static ItemRef fromJSON(const JSON& value);  // throws JSONReadError
};

struct ItemRefHash {
    std::size_t operator()(const ItemRef& ref) const noexcept;
};
using ItemRefSet = std::unordered_set<ItemRef, ItemRefHash>;

// One recording as the read service lists it.
struct BridgeItem {
    ItemRef ref;
    std::string title;
    Instant createdAt;
    std::string source;  // "call", "file" or "url"
    std::string status;
    std::optional<Instant> scheduledStart;
    std::optional<Instant> scheduledEnd;

    // {"ref", "title", "createdAt", "source", "status"} and the scheduled dates
    // when present; dates as 2025-01-02T03:04:05Z.
    JSON toJSON() const;
    // Appends exactly what toJSON().writeTo(out, options) would append, without
    // building the value (the request signature serialises every item).
    void writeTo(std::string& out, JSONWriteOptions options) const;
    // Dates are read as internet date-times (fractions allowed). Throws JSONReadError.
    static BridgeItem fromJSON(const JSON& value);
};

// One project with the recordings filed directly in it.
struct BridgeProject {
    std::string id;
    std::string name;
    std::optional<std::string> parentID;
    ItemRefSet members;

    JSON toJSON() const;                             // {"id", "name", "parentID"?, "members"}
    static BridgeProject fromJSON(const JSON& value);  // throws JSONReadError
};

// The whole library as one request sees it.
struct LibrarySnapshot {
    std::vector<BridgeItem> items;        // host order; a ref may repeat
    std::vector<BridgeProject> projects;  // any order
    std::string generation;
    bool isMoving = false;
    TimeZone timeZone = TimeZone::utc();
};

// Snapshots are shared immutably between the main thread and the read service.
using SnapshotPtr = std::shared_ptr<const LibrarySnapshot>;

// The state of one saved text of a recording.
struct SavedContent {
    enum class State { available, absent, processing, readError };

    State state = State::absent;
    std::string text;  // the whole text when available (may be empty)

    static SavedContent available(std::string text) { return {State::available, std::move(text)}; }
    static SavedContent absent() { return {State::absent, {}}; }
    static SavedContent processing() { return {State::processing, {}}; }
    static SavedContent readError() { return {State::readError, {}}; }

    // "available", "absent", "processing" or "read_error".
    std::string_view stateWord() const noexcept;
};

}  // namespace brelm

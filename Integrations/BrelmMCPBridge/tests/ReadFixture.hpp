#pragma once

// A small library for tests of the read service: a project tree, recordings of
// the three sources (two at the same instant, one listed twice), metadata of
// several shapes (one unreadable), saved texts in every state, and a
// case-insensitive literal matcher. Tests change the public members freely
// before they run a request.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/Text.hpp"
#include "brelm/Time.hpp"

namespace brelm {

// Readable failure messages for JSON values.
inline void PrintTo(const JSON& value, std::ostream* out) {
    *out << value.write({.sortedKeys = true, .escapeSlashes = false});
}

}  // namespace brelm

namespace brelm::testing {

inline Instant instant(std::string_view internetDateTime) {
    return parseInternetDateTime(internetDateTime, true).value();
}

inline std::string keyOf(const ItemRef& ref) {
    return ref.kind + "/" + ref.id;
}

// The metadata reader's failure for the recording whose metadata cannot be read.
struct UnreadableMetadata : std::runtime_error {
    UnreadableMetadata() : std::runtime_error("metadata cannot be read") {}
};

// What the fixture's host functions answer, and what they were asked.
struct FixtureHost {
    std::map<std::string, JSON> metadata;            // by "kind/id"; missing: {}
    std::vector<std::string> unreadableMetadata;     // "kind/id" whose reader throws
    std::map<std::string, SavedContent> contents;    // by "kind/id/content kind"; missing: absent
    std::vector<std::string> metadataCalls;          // "kind/id"
    std::vector<std::string> contentCalls;           // "kind/id/content kind"
    std::vector<std::pair<std::string, std::string>> matchCalls;  // (text, query)

    JSON readMetadata(const ItemRef& ref) {
        const std::string key = keyOf(ref);
        metadataCalls.push_back(key);
        for (const std::string& unreadable : unreadableMetadata) {
            if (unreadable == key) {
                throw UnreadableMetadata{};
            }
        }
        const auto found = metadata.find(key);
        return found == metadata.end() ? JSON(JSONObject{}) : found->second;
    }

    SavedContent readContent(const ItemRef& ref, std::string_view kind) {
        const std::string key = keyOf(ref) + "/" + std::string(kind);
        contentCalls.push_back(key);
        const auto found = contents.find(key);
        return found == contents.end() ? SavedContent::absent() : found->second;
    }

    // Case-insensitive literal text, as the host application matches.
    bool matches(std::string_view text, std::string_view query) {
        matchCalls.emplace_back(std::string(text), std::string(query));
        return text::caseFold(text).find(text::caseFold(query)) != std::string::npos;
    }
};

inline BridgeItem fixtureItem(std::string kind, std::string id, std::string title, std::string_view createdAt,
                              std::string source) {
    return BridgeItem{ItemRef{std::move(kind), std::move(id)}, std::move(title), instant(createdAt),
                      std::move(source), "ready", std::nullopt, std::nullopt};
}

// Project tree (listed in no particular order in the snapshot):
//   p-alpha {call/c1, imported/i1, call/ghost (no such recording)}
//     p-alpha-sub {call/c1, call/c2}
//       p-alpha-sub-sub {imported/f3}
//   p-beta {call/c3, imported/u1}
//     p-beta-sub {imported/i2}
// call/solo belongs to no project. In item order the recordings are
// c1, i1 (same instant, call before imported), c2, f3, u1, c3, i2, solo.
inline LibrarySnapshot fixtureSnapshot() {
    LibrarySnapshot snapshot;
    snapshot.items = {
        fixtureItem("call", "c1", "Weekly Sync", "2025-03-01T09:00:00Z", "call"),
        fixtureItem("imported", "i1", "Budget Review", "2025-03-01T09:00:00Z", "file"),
        fixtureItem("call", "solo", "Unfiled Call", "2025-03-07T00:00:00Z", "call"),
        fixtureItem("call", "c2", "Design Critique", "2025-03-02T10:00:00Z", "call"),
        // A second listing of c1; the first one counts, so this title never shows.
        fixtureItem("call", "c1", "Stale Copy", "2020-01-01T00:00:00Z", "call"),
        fixtureItem("imported", "f3", "Lecture Recording", "2025-03-03T00:00:00Z", "file"),
        fixtureItem("imported", "u1", "Podcast Episode", "2025-03-04T12:00:00Z", "url"),
        fixtureItem("call", "c3", "Roadmap Planning", "2025-03-05T08:00:00Z", "call"),
        fixtureItem("imported", "i2", "Customer Interview", "2025-03-06T15:30:00Z", "url"),
    };
    snapshot.items[0].scheduledStart = instant("2025-03-01T08:30:00Z");
    snapshot.projects = {
        BridgeProject{"p-beta-sub", "Beta Sub", "p-beta", {{"imported", "i2"}}},
        BridgeProject{"p-alpha-sub", "Alpha Sub", "p-alpha", {{"call", "c1"}, {"call", "c2"}}},
        BridgeProject{"p-alpha", "Alpha", std::nullopt, {{"call", "c1"}, {"imported", "i1"}, {"call", "ghost"}}},
        BridgeProject{"p-beta", "Beta", std::nullopt, {{"call", "c3"}, {"imported", "u1"}}},
        BridgeProject{"p-alpha-sub-sub", "Alpha Sub Sub", "p-alpha-sub", {{"imported", "f3"}}},
    };
    snapshot.generation = "gen-1";
    snapshot.timeZone = TimeZone("Europe/Berlin");
    return snapshot;
}

// Metadata: c1 names people in both "attendees" and "speaker_names" (with a
// number among them and blanks around a name), c2 only speakers, c3 a
// decomposed accent, f3 and u1 shapes that name nobody; i1 cannot be read.
// Transcripts: c1, u1 (combining mark and flags), c3 (empty) and i2 available,
// i1 and solo absent, c2 processing, f3 a read error.
inline void fillFixtureHost(FixtureHost& host) {
    host.metadata = {
        {"call/c1", JSON::parse(R"({"attendees":["Ana Lima",42,"  BOB Stone \n"],"speaker_names":{"s1":"Chen Wei"}})")},
        {"call/c2", JSON::parse(R"({"speaker_names":{"a":"Dana Ortiz","b":7}})")},
        {"call/c3", JSON::parse("{\"attendees\":[\"Cafe\\u0301 Owner\"]}")},
        {"imported/f3", JSON::parse(R"(["Ana Lima"])")},
        {"imported/u1", JSON::parse(R"({"attendees":"Ana Lima"})")},
    };
    host.unreadableMetadata = {"imported/i1"};
    host.contents = {
        {"call/c1/transcript", SavedContent::available("We reviewed the ROADMAP and the budget.")},
        {"call/c2/transcript", SavedContent::processing()},
        {"imported/f3/transcript", SavedContent::readError()},
        {"imported/u1/transcript",
         SavedContent::available("Cafe\u0301 culture \U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA.")},
        {"call/c3/transcript", SavedContent::available("")},
        {"imported/i2/transcript", SavedContent::available("Feedback on pricing.")},
        {"call/c1/summary", SavedContent::available("Short summary.")},
        {"call/c1/notes", SavedContent::available("Private notes.")},
        {"call/c2/summary", SavedContent::processing()},
        {"imported/f3/summary", SavedContent::readError()},
    };
}

inline BridgeScope allRecordings(bool allowNotes = false) {
    return BridgeScope{true, {}, allowNotes};
}

inline BridgeScope grantedProjects(text::TextSet ids, bool allowNotes = false) {
    return BridgeScope{false, std::move(ids), allowNotes};
}

// The read service over the fixture library, with the fixture host's readers.
class ReadFixture {
public:
    ReadFixture() : host(std::make_shared<FixtureHost>()), snapshot(fixtureSnapshot()) {
        fillFixtureHost(*host);
        std::weak_ptr<FixtureHost> weak = host;
        service = ReadService::create(
            [weak](const ItemRef& ref) { return weak.lock()->readMetadata(ref); },
            [weak](const ItemRef& ref, std::string_view kind) { return weak.lock()->readContent(ref, kind); },
            [weak](std::string_view text, std::string_view query) { return weak.lock()->matches(text, query); });
    }

    std::shared_ptr<FixtureHost> host;
    LibrarySnapshot snapshot;
    std::shared_ptr<ReadService> service;
    // Once set, requests go over this shared snapshot instead of `snapshot`,
    // and the service keeps what it worked out between them.
    SnapshotPtr shared;

    // Publishes `snapshot` as a new shared snapshot. The previous one is let go
    // first, so that the new one may take its place in memory.
    void share() {
        shared.reset();
        shared = std::make_shared<const LibrarySnapshot>(snapshot);
    }

    // One request through the executor with the service's own readers.
    JSON execute(std::string_view method, const JSONObject& params, const BridgeScope& scope = allRecordings(),
                 const ReadService::StopTest& cancelled = [] { return false; }) {
        if (shared) return service->execute(method, params, scope, shared, nullptr, cancelled);
        return service->execute(method, params, scope, snapshot, nullptr, cancelled);
    }

    // The raw value of the bridge failure that the request ends with, or
    // "success"; other errors pass to the test.
    std::string outcome(std::string_view method, const JSONObject& params,
                        const BridgeScope& scope = allRecordings()) {
        try {
            execute(method, params, scope);
        } catch (const BridgeError& error) {
            return std::string(rawValue(error.failure()));
        }
        return "success";
    }
};

// The "id" of each entry's "item" in the evidence of a list reply.
inline std::vector<std::string> listedIds(const JSON& reply) {
    std::vector<std::string> ids;
    for (const JSON& entry : *reply.object()->at("evidence").array()) {
        ids.push_back(*entry.object()->at("item").object()->at("ref").object()->at("id").string());
    }
    return ids;
}

inline const JSONObject& coverageOf(const JSON& reply) {
    return *reply.object()->at("coverage").object();
}

inline const JSONArray& evidenceArray(const JSON& reply) {
    return *reply.object()->at("evidence").array();
}

inline const JSONObject& evidenceObject(const JSON& reply) {
    return *reply.object()->at("evidence").object();
}

}  // namespace brelm::testing

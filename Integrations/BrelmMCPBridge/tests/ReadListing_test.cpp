/*
 * Exercises the read service's list_items, search_items and list_projects calls against a
 * ReadFixture library whose recordings come back in the order c1, i1, c2, f3, u1, c3, i2, solo.
 * Each test builds its own fixture and runs a request under a scope, either through fx.execute or
 * fx.outcome, which reduces a failure to its name. It then checks the listed ids, the coverage
 * object and the metadata, content and match calls the fixture host recorded. Paging tests take
 * next_cursor from one reply and feed it into the next request. Kept-view tests call fx.share() to
 * publish the fixture's library as a new snapshot, and compare those answers with a direct
 * service->execute on the same snapshot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ReadFixture.hpp"

namespace brelm::testing {
namespace {

using Ids = std::vector<std::string>;

// Grants p-alpha and p-deleted. The listing tests expect the p-deleted grant to add no recordings,
// and they expect p-deleted as a project_id to be unauthorized.
const BridgeScope alphaScope = grantedProjects({"p-alpha", "p-deleted"});
// Grants only the subproject p-beta-sub; list_projects then shows it with a null parent because
// p-beta lies outside the scope.
const BridgeScope betaSubScope = grantedProjects({"p-beta-sub"});
// Grants no project at all; listings under it are empty but still complete.
const BridgeScope emptyScope = grantedProjects({});

// Builds one expected read_issues entry: the item reference as JSON, which content failed
// ("metadata" or "transcript"), and its state ("read_error", "absent" or "processing").
JSON readIssue(std::string kind, std::string id, std::string contentType, std::string state) {
    return JSONObject{{"item", ItemRef{std::move(kind), std::move(id)}.toJSON()},
                      {"content_type", JSON(contentType)},
                      {"state", JSON(state)}};
}

// Returns the keys in the object's own iteration order. The expected lists in the tests are
// alphabetical, so these checks pin that order as well as the key set.
std::vector<std::string> keysOf(const JSONObject& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object) {
        keys.push_back(key);
    }
    return keys;
}

// The scope alone picks the candidates, and they keep library item order whatever projects grant
// them.
TEST(ListItems, ScopeDecidesTheCandidatesInItemOrder) {
    struct Case {
        const char* name;
        BridgeScope scope;
        Ids ids;
    };
    // With no limit given, every candidate fits on one page, so total_candidates must equal the
    // number of listed ids in every case.
    const Case cases[] = {
        {"all recordings, also unfiled", allRecordings(), {"c1", "i1", "c2", "f3", "u1", "c3", "i2", "solo"}},
        {"granted tree, deleted grant ignored", alphaScope, {"c1", "i1", "c2", "f3"}},
        {"granted subproject only", betaSubScope, {"i2"}},
        {"nothing granted", emptyScope, {}},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps one case's host call records and cursors out of the next.
        ReadFixture fx;
        const JSON reply = fx.execute("list_items", {}, c.scope);
        EXPECT_EQ(listedIds(reply), c.ids) << c.name;
        EXPECT_EQ(coverageOf(reply).at("total_candidates"), JSON(c.ids.size())) << c.name;
    }
}

// Checks the shape of a list entry: exactly four keys, the item reference, its raw participant
// metadata, the transcript state and the accessible projects.
TEST(ListItems, EntryCarriesFirstListingMetadataStateAndAccessibleProjects) {
    ReadFixture fx;
    // With source "call" under alphaScope, only c1 and c2 qualify.
    const JSON reply = fx.execute("list_items", {{"source", "call"}}, alphaScope);
    ASSERT_EQ(listedIds(reply), (Ids{"c1", "c2"}));
    // The first entry is c1, which is also snapshot.items[0].
    const JSONObject& entry = *evidenceArray(reply)[0].object();
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"item", "participants", "projects", "transcript_state"}));
    EXPECT_EQ(entry.at("item"), fx.snapshot.items[0].toJSON());
    EXPECT_EQ(entry.at("participants"), fx.host->metadata.at("call/c1"));
    EXPECT_EQ(entry.at("transcript_state"), JSON("available"));
    // c1 is filed in both p-alpha and p-alpha-sub, and both are inside alphaScope, so both are
    // listed.
    EXPECT_EQ(entry.at("projects"), JSON(JSONArray{"p-alpha", "p-alpha-sub"}));
    // These two flags sit at the top level of the reply, beside evidence and coverage.
    EXPECT_EQ(reply.object()->at("saved_content_only"), JSON(true));
    EXPECT_EQ(reply.object()->at("time_zone"), JSON("Europe/Berlin"));
}

// An empty scope still yields a full coverage object: null cursor, complete, zero candidates, no
// issues.
TEST(ListItems, EmptyCandidateListIsACompletePage) {
    ReadFixture fx;
    const JSON reply = fx.execute("list_items", {}, emptyScope);
    EXPECT_TRUE(evidenceArray(reply).empty());
    // The whole coverage object is compared, so this also fixes which keys a list_items coverage
    // carries.
    EXPECT_EQ(JSON(coverageOf(reply)), JSON::parse(R"({"next_cursor":null,"complete":true,"total_candidates":0,
        "read_issues":[],"scanned_candidates":0,"retrieval_complete":true})"));
}

// Each filter, alone or combined, narrows the all-recordings candidate list while keeping item
// order.
TEST(ListItems, FiltersNarrowTheCandidates) {
    struct Case {
        const char* name;
        JSONObject params;
        Ids ids;
    };
    // Rules shown here: project_id includes descendants unless include_descendants is false, start
    // is inclusive and end exclusive, a bare date is read as midnight in the library's zone, and
    // offsets are honoured. With no items dated in the far range, extreme bounds act as no bounds,
    // and a window past the representable instants matches nothing instead of failing.
    const Case cases[] = {
        {"source call", {{"source", "call"}}, {"c1", "c2", "c3", "solo"}},
        {"source file", {{"source", "file"}}, {"i1", "f3"}},
        {"source url", {{"source", "url"}}, {"u1", "i2"}},
        {"project with descendants by default", {{"project_id", "p-alpha"}}, {"c1", "i1", "c2", "f3"}},
        {"project with descendants",
         {{"project_id", "p-alpha"}, {"include_descendants", true}},
         {"c1", "i1", "c2", "f3"}},
        {"project alone", {{"project_id", "p-alpha"}, {"include_descendants", false}}, {"c1", "i1"}},
        {"subproject and below", {{"project_id", "p-alpha-sub"}}, {"c1", "c2", "f3"}},
        {"source and project", {{"source", "file"}, {"project_id", "p-alpha"}}, {"i1", "f3"}},
        // Midnight in the library's zone (Berlin) is 23:00 UTC the day before.
        {"start as calendar date", {{"start", "2025-03-02"}}, {"c2", "f3", "u1", "c3", "i2", "solo"}},
        {"start inclusive", {{"start", "2025-03-02T10:00:00Z"}}, {"c2", "f3", "u1", "c3", "i2", "solo"}},
        {"end exclusive", {{"end", "2025-03-02T10:00:00Z"}}, {"c1", "i1"}},
        {"end with offset", {{"end", "2025-03-02T12:00:00+02:00"}}, {"c1", "i1"}},
        {"window of calendar dates", {{"start", "2025-03-02"}, {"end", "2025-03-05"}}, {"c2", "f3", "u1"}},
        {"far bounds are no bounds",
         {{"start", "0001-01-01"}, {"end", "9999-12-31"}},
         {"c1", "i1", "c2", "f3", "u1", "c3", "i2", "solo"}},
        {"window beyond the years of an instant", {{"start", "2300-01-01"}, {"end", "2400-01-01T00:00:00Z"}}, {}},
    };
    // The calls use fx.execute's default scope. The all-recordings results in the first cases
    // match it.
    for (const Case& c : cases) {
        ReadFixture fx;
        EXPECT_EQ(listedIds(fx.execute("list_items", c.params)), c.ids) << c.name;
    }
}

// Bad or forbidden parameters fail before any recording is read, and when several are bad the
// first one in reading order decides the outcome.
TEST(ListItems, MalformedOrForbiddenParametersFailInReadingOrder) {
    struct Case {
        const char* name;
        const char* method;
        JSONObject params;
        const char* outcome;
    };
    // The last six cases fix the validation order: source, then project, then include_descendants
    // and limit, and finally cursor. A well-formed but unknown cursor is staleCursor, while an
    // empty one is invalidRequest.
    const Case cases[] = {
        {"unknown source", "list_items", {{"source", "video"}}, "invalidRequest"},
        {"source in other case", "list_items", {{"source", "Call"}}, "invalidRequest"},
        {"empty source", "list_items", {{"source", ""}}, "invalidRequest"},
        {"source not a string", "list_items", {{"source", 1}}, "invalidRequest"},
        {"project outside the scope", "list_items", {{"project_id", "p-beta"}}, "unauthorized"},
        {"project that exists nowhere", "list_items", {{"project_id", "p-nowhere"}}, "unauthorized"},
        {"granted project that was deleted", "list_items", {{"project_id", "p-deleted"}}, "unauthorized"},
        {"project id null", "list_items", {{"project_id", nullptr}}, "invalidRequest"},
        {"descendants true without project", "list_items", {{"include_descendants", true}}, "invalidRequest"},
        {"descendants false without project", "list_items", {{"include_descendants", false}}, "invalidRequest"},
        {"descendants not a bool",
         "list_items",
         {{"project_id", "p-alpha"}, {"include_descendants", "true"}},
         "invalidRequest"},
        {"descendants null", "list_items", {{"project_id", "p-alpha"}, {"include_descendants", nullptr}},
         "invalidRequest"},
        {"start no real day", "list_items", {{"start", "2025-02-30"}}, "invalidRequest"},
        {"start equal to end", "list_items", {{"start", "2025-03-02"}, {"end", "2025-03-02"}}, "invalidRequest"},
        {"end before start", "list_items", {{"start", "2025-03-03"}, {"end", "2025-03-02"}}, "invalidRequest"},
        {"blank participant", "list_items", {{"participant", " \n\t"}}, "invalidRequest"},
        {"empty participant", "list_items", {{"participant", ""}}, "invalidRequest"},
        {"limit zero", "list_items", {{"limit", 0}}, "invalidRequest"},
        {"limit above 50", "list_items", {{"limit", 51}}, "invalidRequest"},
        {"limit fraction", "list_items", {{"limit", 2.5}}, "invalidRequest"},
        {"empty cursor", "list_items", {{"cursor", ""}}, "invalidRequest"},
        {"cursor never issued", "list_items", {{"cursor", "abc"}}, "staleCursor"},
        {"query in list", "list_items", {{"query", "x"}}, "invalidRequest"},
        {"search without query", "search_items", {}, "invalidRequest"},
        {"blank query", "search_items", {{"query", "  \n"}}, "invalidRequest"},
        {"query not a string", "search_items", {{"query", 3}}, "invalidRequest"},
        {"source before project", "list_items", {{"source", "video"}, {"project_id", "p-beta"}}, "invalidRequest"},
        {"project before descendants",
         "list_items",
         {{"project_id", "p-beta"}, {"include_descendants", "x"}},
         "unauthorized"},
        {"project before limit", "search_items", {{"project_id", "p-beta"}, {"limit", 0}}, "unauthorized"},
        {"limit before cursor", "list_items", {{"limit", 0}, {"cursor", "abc"}}, "invalidRequest"},
        {"query before cursor", "search_items", {{"query", " "}, {"cursor", "abc"}}, "invalidRequest"},
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        EXPECT_EQ(fx.outcome(c.method, c.params, alphaScope), c.outcome) << c.name;
        // No metadata read may happen before validation fails.
        EXPECT_TRUE(fx.host->metadataCalls.empty()) << c.name;
    }
}

// Walks the eight recordings with limit 3, so the pages hold 3, 3 and 2. The loop bound of 4 stops
// a cursor that never turns null from looping forever.
TEST(ListItems, CursorsPageThroughEveryCandidateOnce) {
    ReadFixture fx;
    JSONObject params{{"limit", 3}};
    std::vector<std::string> seen;
    std::vector<JSON> scanned;
    std::vector<JSON> complete;
    for (int pageNumber = 0; pageNumber < 4; ++pageNumber) {
        const JSON reply = fx.execute("list_items", params);
        // Ids from each page are appended so the final check proves none are repeated or skipped.
        const Ids ids = listedIds(reply);
        seen.insert(seen.end(), ids.begin(), ids.end());
        scanned.push_back(coverageOf(reply).at("scanned_candidates"));
        complete.push_back(coverageOf(reply).at("retrieval_complete"));
        // A null next_cursor marks the last page, which must also report complete.
        const JSON& next = coverageOf(reply).at("next_cursor");
        if (next.isNull()) {
            EXPECT_EQ(coverageOf(reply).at("complete"), JSON(true));
            break;
        }
        // A cursor is not consumed: presenting it again gives the same window.
        const JSON again = fx.execute("list_items", {{"limit", 3}, {"cursor", next}});
        // Two uses of the same cursor with identical params must list the same ids.
        const JSON repeat = fx.execute("list_items", {{"limit", 3}, {"cursor", next}});
        EXPECT_EQ(listedIds(again), listedIds(repeat));
        // params keeps limit 3, so the continuation matches the request that issued the cursor.
        params["cursor"] = next;
    }
    EXPECT_EQ(seen, (Ids{"c1", "i1", "c2", "f3", "u1", "c3", "i2", "solo"}));
    // Scanned candidates per page equal the page sizes 3, 3 and 2.
    EXPECT_EQ(scanned, (std::vector<JSON>{3, 3, 2}));
    // i1's metadata and f3's transcript are read issues; the last page has none.
    EXPECT_EQ(complete, (std::vector<JSON>{false, false, true}));
}

// A cursor is bound to the request (method, limit, filters, scope) and to the library view. Any
// change to either makes it staleCursor.
TEST(ListItems, CursorIsRefusedAfterAChangeOfRequestOrLibraryView) {
    struct Request {
        std::string method = "list_items";
        JSONObject params;
        BridgeScope scope = allRecordings();
    };
    struct Case {
        const char* name;
        // Mutates either the follow-up request or the fixture's library before the cursor is
        // presented.
        std::function<void(ReadFixture&, Request&)> change;
    };
    // Library changes include a new generation, a new time zone, a renamed project and an added
    // recording. Request changes include the limit, a filter, the method and the scope flag.
    const Case cases[] = {
        {"other limit", [](ReadFixture&, Request& r) { r.params["limit"] = 4; }},
        {"added filter", [](ReadFixture&, Request& r) { r.params["source"] = "call"; }},
        {"other method", [](ReadFixture&, Request& r) {
             r.method = "search_items";
             r.params["query"] = "x";
         }},
        {"other generation", [](ReadFixture& fx, Request&) { fx.snapshot.generation = "gen-2"; }},
        {"other time zone", [](ReadFixture& fx, Request&) { fx.snapshot.timeZone = TimeZone("UTC"); }},
        {"renamed project", [](ReadFixture& fx, Request&) { fx.snapshot.projects[0].name = "Renamed"; }},
        {"new recording", [](ReadFixture& fx, Request&) {
             fx.snapshot.items.push_back(fixtureItem("call", "c9", "New", "2025-04-01T00:00:00Z", "call"));
         }},
        {"other scope", [](ReadFixture&, Request& r) { r.scope.allowNotes = true; }},
    };
    // Over one snapshot changed in place, and over shared snapshots of which a
    // changed library is a new one of the same generation.
    for (const bool kept : {false, true}) {
        // Run once with the fixture's single snapshot edited in place, and once with sharing,
        // where the edit is published as a new snapshot.
        for (const Case& c : cases) {
            ReadFixture fx;
            // Shares the unchanged library before the first page so the cursor is issued against a
            // kept view.
            if (kept) fx.share();
            const JSON first = fx.execute("list_items", {{"limit", 3}});
            // Continues from the first page's cursor with the same limit 3, so only the applied
            // change differs.
            Request request{.params = {{"limit", 3}, {"cursor", coverageOf(first).at("next_cursor")}}};
            c.change(fx, request);
            // Publishes the changed library as another snapshot before the cursor is presented.
            if (kept) fx.share();
            EXPECT_EQ(fx.outcome(request.method, request.params, request.scope), "staleCursor")
                << c.name << (kept ? " (kept views)" : "");
        }
    }
    // The refused cursor still serves its own request.
    ReadFixture fx;
    // The cursor after the first three items, issued for limit 3.
    const JSON cursor = coverageOf(fx.execute("list_items", {{"limit", 3}})).at("next_cursor");
    // Presenting it with limit 4 is refused.
    EXPECT_EQ(fx.outcome("list_items", {{"limit", 4}, {"cursor", cursor}}), "staleCursor");
    // The refusal leaves the cursor intact: with its own limit 3 it still yields the second window
    // f3, u1, c3.
    EXPECT_EQ(listedIds(fx.execute("list_items", {{"limit", 3}, {"cursor", cursor}})), (Ids{"f3", "u1", "c3"}));
}

// Builds a continuation request from a reply's next_cursor with the given limit.
JSONObject continuing(const JSON& reply, int limit) {
    return JSONObject{{"limit", limit}, {"cursor", coverageOf(reply).at("next_cursor")}};
}

// Under one shared snapshot, each cursor stays tied to the scope that issued it. A new snapshot
// with changed content invalidates both cursors.
TEST(ListItems, KeptViewsTieEachCursorToItsScopeAndSnapshot) {
    ReadFixture fx;
    fx.share();
    // Two scopes alternating: each cursor is refused under the other scope...
    const JSON allFirst = fx.execute("list_items", {{"limit", 3}}, allRecordings());
    // alphaScope's first page of three is c1, i1, c2.
    const JSON alphaFirst = fx.execute("list_items", {{"limit", 3}}, alphaScope);
    // Each cursor is refused under the other scope.
    EXPECT_EQ(fx.outcome("list_items", continuing(allFirst, 3), alphaScope), "staleCursor");
    EXPECT_EQ(fx.outcome("list_items", continuing(alphaFirst, 3), allRecordings()), "staleCursor");
    // ...and continues once its own scope is back.
    EXPECT_EQ(listedIds(fx.execute("list_items", continuing(allFirst, 3), allRecordings())), (Ids{"f3", "u1", "c3"}));
    // alphaScope has four candidates, so its second page is just f3.
    EXPECT_EQ(listedIds(fx.execute("list_items", continuing(alphaFirst, 3), alphaScope)), (Ids{"f3"}));
    // The same scope spelled otherwise is the same view.
    EXPECT_EQ(listedIds(fx.execute("list_items", continuing(alphaFirst, 3), grantedProjects({"p-deleted", "p-alpha"}))),
              (Ids{"f3"}));

    // A new snapshot of the same generation in which an accessible recording was renamed.
    fx.snapshot.items[3].title = "Renamed Critique";
    // The rename changes the library but not its generation. Both older cursors must still be
    // refused after this share.
    fx.share();
    EXPECT_EQ(fx.outcome("list_items", continuing(allFirst, 3), allRecordings()), "staleCursor");
    EXPECT_EQ(fx.outcome("list_items", continuing(alphaFirst, 3), alphaScope), "staleCursor");
}

// A request's reply without its cursor, which is new every time, or its failure.
JSON comparable(const std::function<JSON()>& request) {
    // Any BridgeError from the request becomes its raw failure name, so a failing kept request
    // compares equal to a failing fresh one.
    try {
        const JSON reply = request();
        JSONObject coverage = coverageOf(reply);
        coverage.erase("next_cursor");
        // Only evidence and coverage are compared; next_cursor is erased because every reply
        // issues a new one.
        return JSONObject{{"evidence", reply.object()->at("evidence")}, {"coverage", JSON(std::move(coverage))}};
    } catch (const BridgeError& error) {
        return JSON(std::string(rawValue(error.failure())));
    }
}

// A sequence of requests answered through shared snapshots must give the same evidence and
// coverage, or the same failure, as the service computing directly on the same snapshot.
TEST(ListItems, KeptViewsAnswerAsAViewWorkedOutAfreshWould) {
    struct Step {
        const char* name;
        // Applied to fx.snapshot before the step; a null change keeps the current library.
        std::function<void(LibrarySnapshot&)> change;  // then shared as a new snapshot
        std::string method;
        JSONObject params;
        BridgeScope scope = allRecordings();
    };
    // Files c2 also under projects[3] and adds a new call c9, so later project counts, call lists
    // and item lookups change.
    const auto refiled = [](LibrarySnapshot& library) {
        library.projects[3].members.insert({"call", "c2"});  // p-beta
        library.items.push_back(fixtureItem("call", "c9", "New Call", "2025-04-01T00:00:00Z", "call"));
    };
    // Steps run in sequence on one fixture. Repeated or overlapping requests ("calls" then "calls
    // again") compare kept answers with fresh ones both before and after the refiling change.
    const Step steps[] = {
        {"every item", nullptr, "list_items", {}},
        {"calls", nullptr, "list_items", {{"source", "call"}}},
        {"files", nullptr, "list_items", {{"source", "file"}}},
        {"calls again", nullptr, "list_items", {{"source", "call"}}},
        {"a window", nullptr, "list_items", {{"start", "2025-03-03"}}},
        {"a tree", nullptr, "list_items", {{"project_id", "p-alpha"}}, alphaScope},
        {"a project alone", nullptr, "list_items", {{"project_id", "p-alpha"}, {"include_descendants", false}},
         alphaScope},
        {"a search", nullptr, "search_items", {{"query", "roadmap"}}, alphaScope},
        {"projects", nullptr, "list_projects", {}},
        {"projects of a tree", nullptr, "list_projects", {}, alphaScope},
        {"an item", nullptr, "get_item", {{"kind", "call"}, {"id", "c2"}}},
        {"an item outside the scope", nullptr, "get_item", {{"kind", "call"}, {"id", "c3"}}, alphaScope},
        {"projects after refiling", refiled, "list_projects", {}},
        {"calls after refiling", nullptr, "list_items", {{"source", "call"}}},
        {"a tree after refiling", nullptr, "list_items", {{"project_id", "p-beta"}}},
        {"the new item", nullptr, "get_item", {{"kind", "call"}, {"id", "c9"}}},
        {"the new item outside the scope", nullptr, "get_item", {{"kind", "call"}, {"id", "c9"}}, alphaScope},
    };
    ReadFixture fx;
    fx.share();
    // A stop test that never fires, so the fresh run is never cancelled.
    const ReadService::StopTest never = [] { return false; };
    for (const Step& step : steps) {
        if (step.change) {
            // The change mutates the fixture's library, and share() then publishes it as a new
            // snapshot before both runs.
            step.change(fx.snapshot);
            fx.share();
        }
        const JSON kept = comparable([&] { return fx.execute(step.method, step.params, step.scope); });
        const JSON afresh = comparable(
            [&] { return fx.service->execute(step.method, step.params, step.scope, fx.snapshot, nullptr, never); });
        // step.name identifies which step diverged.
        EXPECT_EQ(kept, afresh) << step.name;
    }
}

// Every entry reports a transcript state, but only read errors become read_issues and make
// retrieval incomplete.
TEST(ListItems, ReportsEveryTranscriptStateAndOnlyReadErrorsAsIssues) {
    ReadFixture fx;
    const JSON reply = fx.execute("list_items", {});
    std::vector<JSON> states;
    for (const JSON& entry : evidenceArray(reply)) {
        states.push_back(entry.object()->at("transcript_state"));
    }
    // One state per recording in item order: i1's transcript is absent, c2's is processing, f3's
    // is unreadable and solo's is absent.
    EXPECT_EQ(states, (std::vector<JSON>{"available", "absent", "processing", "read_error", "available",
                                         "available", "available", "absent"}));
    // i1's unreadable metadata is reported in place of participants as an object with state
    // read_error.
    EXPECT_EQ(evidenceArray(reply)[1].object()->at("participants"), JSON::parse(R"({"state":"read_error"})"));
    // Only the two read errors appear: i1's metadata and f3's transcript. The absent and
    // processing transcripts are not issues.
    EXPECT_EQ(coverageOf(reply).at("read_issues"),
              JSON(JSONArray{readIssue("imported", "i1", "metadata", "read_error"),
                             readIssue("imported", "f3", "transcript", "read_error")}));
    // A read error anywhere on the page makes retrieval incomplete.
    EXPECT_EQ(coverageOf(reply).at("retrieval_complete"), JSON(false));

    // Absent and processing transcripts are no issue: a page of them is complete.
    const JSON calls = fx.execute("list_items", {{"source", "call"}, {"start", "2025-03-02"}});
    // From 2025-03-02 the calls are c2 (processing), c3 and solo (absent), so the page has no
    // issues and is complete.
    EXPECT_EQ(listedIds(calls), (Ids{"c2", "c3", "solo"}));
    EXPECT_EQ(coverageOf(calls).at("read_issues"), JSON(JSONArray{}));
    EXPECT_EQ(coverageOf(calls).at("retrieval_complete"), JSON(true));
}

// Participant matching trims blanks, ignores letter case and Unicode composition, and matches only
// whole names.
TEST(ListItems, ParticipantFilterFoldsAndMatchesWholeNames) {
    struct Case {
        const char* participant;
        Ids ids;
    };
    // A name must match a whole participant or speaker string from object metadata. Numbers,
    // partial names and malformed metadata never match.
    const Case cases[] = {
        {"Ana Lima", {"c1"}},          // not f3 (metadata no object) nor u1 ("attendees" no array)
        {"  bob stone\t", {"c1"}},     // blanks and letter case on both sides
        {"CHEN WEI", {"c1"}},          // a speaker name
        {"dana ortiz", {"c2"}},
        {"Caf\u00e9 owner", {"c3"}},   // precomposed against decomposed
        {"42", {}},                    // a number is no name
        {"7", {}},
        {"Ana", {}},                   // no partial names
    };
    // The participant filter reads every candidate's metadata, so i1's unreadable metadata appears
    // in each case.
    for (const Case& c : cases) {
        ReadFixture fx;
        const JSON reply = fx.execute("list_items", {{"participant", c.participant}});
        EXPECT_EQ(listedIds(reply), c.ids) << c.participant;
        // The unreadable metadata is an issue, and its recording is skipped.
        EXPECT_EQ(coverageOf(reply).at("read_issues"),
                  JSON(JSONArray{readIssue("imported", "i1", "metadata", "read_error")}))
            << c.participant;
        // All eight candidates are scanned, because the filter needs each one's metadata.
        EXPECT_EQ(coverageOf(reply).at("scanned_candidates"), JSON(8)) << c.participant;
        // Transcripts are read only for recordings that passed the filter.
        EXPECT_EQ(fx.host->contentCalls.size(), c.ids.size()) << c.participant;
    }
}

// search_items matches the trimmed query against title and transcript through the host's match
// call, and reports every unreadable transcript as a read issue.
TEST(SearchItems, OutcomeDependsOnTitleTextAndTranscriptState) {
    ReadFixture fx;
    // Leading and trailing blanks in the query are trimmed before matching.
    const JSON reply = fx.execute("search_items", {{"query", " roadmap\n"}});
    // c1 by its transcript, c3 by its title (its transcript is empty).
    EXPECT_EQ(listedIds(reply), (Ids{"c1", "c3"}));
    // Unlike listing, search reports absent and processing transcripts as issues too, since their
    // text could not be searched.
    EXPECT_EQ(coverageOf(reply).at("read_issues"),
              JSON(JSONArray{readIssue("imported", "i1", "metadata", "read_error"),
                             readIssue("imported", "i1", "transcript", "absent"),
                             readIssue("call", "c2", "transcript", "processing"),
                             readIssue("imported", "f3", "transcript", "read_error"),
                             readIssue("call", "solo", "transcript", "absent")}));
    // All eight candidates are scanned, and because of the issues the retrieval is incomplete.
    EXPECT_EQ(coverageOf(reply).at("scanned_candidates"), JSON(8));
    EXPECT_EQ(coverageOf(reply).at("retrieval_complete"), JSON(false));
    // The title first, then the transcript, each with the trimmed query.
    ASSERT_GE(fx.host->matchCalls.size(), 2u);
    // For c1 the title is matched first, with the trimmed query.
    EXPECT_EQ(fx.host->matchCalls[0], std::make_pair(std::string("Weekly Sync"), std::string("roadmap")));
    // Then c1's transcript text; the match call itself decides case-insensitive matches such as
    // "ROADMAP".
    EXPECT_EQ(fx.host->matchCalls[1],
              std::make_pair(std::string("We reviewed the ROADMAP and the budget."), std::string("roadmap")));
}

// A recording whose transcript is absent, processing or unreadable is still a hit when its title
// matches.
TEST(SearchItems, UnavailableTranscriptReportsOnlyOnATitleMatch) {
    struct Case {
        const char* query;
        Ids ids;
    };
    // "pricing" matches i2 by transcript text only.
    const Case cases[] = {
        {"budget", {"c1", "i1"}},      // i1: absent transcript, title matches
        {"design", {"c2"}},            // processing transcript, title matches
        {"lecture", {"f3"}},           // unreadable transcript, title matches
        {"pricing", {"i2"}},           // text only
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        const JSON reply = fx.execute("search_items", {{"query", c.query}});
        EXPECT_EQ(listedIds(reply), c.ids) << c.query;
        // Other candidates' unavailable transcripts still make every one of these searches
        // incomplete.
        EXPECT_EQ(coverageOf(reply).at("retrieval_complete"), JSON(false)) << c.query;
    }
}

// A page whose window yields no hits still carries a cursor to the rest, and only its own window
// is read.
TEST(SearchItems, PageWithoutHitsStillLeadsToTheNextPage) {
    ReadFixture fx;
    // Limit 2 limits the scan to the first two candidates.
    const JSON reply = fx.execute("search_items", {{"query", "zzz"}, {"limit", 2}});
    EXPECT_TRUE(evidenceArray(reply).empty());
    // A string cursor means more candidates remain.
    EXPECT_TRUE(coverageOf(reply).at("next_cursor").string() != nullptr);
    // Two candidates were scanned even though none matched.
    EXPECT_EQ(coverageOf(reply).at("scanned_candidates"), JSON(2));
    // Only the window reaches the host: two metadata and two transcript reads.
    EXPECT_EQ(fx.host->metadataCalls, (Ids{"call/c1", "imported/i1"}));
    // Each transcript read is recorded as "kind/id/transcript".
    EXPECT_EQ(fx.host->contentCalls, (Ids{"call/c1/transcript", "imported/i1/transcript"}));
}

// A stop test that fires during the scan aborts the request as staleCursor, both for listing and
// for search.
TEST(ListItems, CancellationDuringTheScanFailsTheWholeRequest) {
    for (const char* method : {"list_items", "search_items"}) {
        ReadFixture fx;
        // Only search_items gets these params, since list_items refuses a query.
        const JSONObject params{{"query", "a"}};
        // Fires once two metadata reads have happened, that is, after the second candidate's
        // metadata.
        const auto cancelled = [&fx] { return fx.host->metadataCalls.size() >= 2; };
        try {
            // Calls the service directly so the custom stop test replaces the fixture's own.
            fx.service->execute(method, std::string(method) == "search_items" ? params : JSONObject{},
                                allRecordings(), fx.snapshot, nullptr, cancelled);
            // Reaching this line means the cancellation was ignored.
            ADD_FAILURE() << method << " answered";
        } catch (const BridgeError& error) {
            // Cancellation is reported as staleCursor, not as a distinct failure.
            EXPECT_EQ(error.failure(), BridgeFailure::staleCursor) << method;
        }
        // The transcript of the second candidate was not read: the test fired first.
        EXPECT_EQ(fx.host->contentCalls, (Ids{"call/c1/transcript"})) << method;
    }
    // Fired just before the last transcript read, the test leaves no candidate
    // to refuse: that transcript counts as unreadable, without a read.
    ReadFixture fx;
    // The url source has two candidates, u1 and i2. The stop test fires after i2's metadata read,
    // when only i2's transcript is left.
    const JSON reply = fx.service->execute("list_items", {{"source", "url"}}, allRecordings(), fx.snapshot, nullptr,
                                           [&fx] { return fx.host->metadataCalls.size() >= 2; });
    // Both recordings are still listed.
    EXPECT_EQ(listedIds(reply), (Ids{"u1", "i2"}));
    // i2's transcript, never read, is reported as a read error.
    EXPECT_EQ(coverageOf(reply).at("read_issues"),
              JSON(JSONArray{readIssue("imported", "i2", "transcript", "read_error")}));
    // Only u1's transcript reached the host.
    EXPECT_EQ(fx.host->contentCalls, (Ids{"imported/u1/transcript"}));
}

// Prepared readers given to execute serve every metadata and content read, and the fixture host
// sees none.
TEST(ListItems, PreparedReadersReplaceTheServicesOwn) {
    ReadFixture fx;
    FixtureHost prepared;
    // The prepared host reports u1's transcript as processing; the fixture's own data for u1 would
    // not be used.
    prepared.contents = {{"imported/u1/transcript", SavedContent::processing()}};
    // The first member, a snapshot provider, is nullptr, because execute receives the snapshot
    // directly.
    const ReadService::PreparedRetrieval readers{
        nullptr, [&](const ItemRef& ref) { return prepared.readMetadata(ref); },
        [&](const ItemRef& ref, std::string_view kind) { return prepared.readContent(ref, kind); }};
    const JSON reply = fx.service->execute("list_items", {{"source", "url"}}, allRecordings(), fx.snapshot,
                                           &readers, [] { return false; });
    // u1 is the first url entry, so its state must come from the prepared reader.
    EXPECT_EQ(evidenceArray(reply)[0].object()->at("transcript_state"), JSON("processing"));
    // Both url candidates' metadata went through the prepared reader, in item order.
    EXPECT_EQ(prepared.metadataCalls, (Ids{"imported/u1", "imported/i2"}));
    EXPECT_TRUE(fx.host->metadataCalls.empty());
    EXPECT_TRUE(fx.host->contentCalls.empty());
}

// executeInBackground takes the snapshot from the prepared provider and runs the search on the
// service's worker.
TEST(ListItems, RunsThroughTheBackgroundRunner) {
    ReadFixture fx;
    // Copies the fixture's library into a shared const snapshot for the provider to return on each
    // call.
    const auto snapshot = std::make_shared<const LibrarySnapshot>(fx.snapshot);
    const ReadService::PreparedRetrieval prepared{[snapshot] { return snapshot; },
                                                  fx.service->readMetadata(), fx.service->readContent()};
    // Under betaSubScope only i2 is a candidate, and its content yields a hit for "interview".
    const JSON reply = fx.service->executeInBackground("search_items", {{"query", "interview"}}, betaSubScope,
                                                       prepared);
    EXPECT_EQ(listedIds(reply), (Ids{"i2"}));
    // The single candidate read without issue, so retrieval is complete.
    EXPECT_EQ(coverageOf(reply).at("retrieval_complete"), JSON(true));
}

// accessible_item_count counts distinct existing recordings in a project and all its descendants;
// direct_item_count counts only the project's own members.
TEST(ListProjects, CountsDistinctAccessibleItemsPerSubtree) {
    ReadFixture fx;
    // Uses the fixture's default scope and no limit, so all five projects appear in one page.
    const JSON reply = fx.execute("list_projects", {});
    // c1 is in p-alpha and p-alpha-sub and counts once; call/ghost has no recording.
    EXPECT_EQ(reply.object()->at("evidence"), JSON::parse(R"([
        {"id":"p-alpha","name":"Alpha","parent_id":null,"accessible_item_count":4,"direct_item_count":2},
        {"id":"p-alpha-sub","name":"Alpha Sub","parent_id":"p-alpha","accessible_item_count":3,"direct_item_count":2},
        {"id":"p-alpha-sub-sub","name":"Alpha Sub Sub","parent_id":"p-alpha-sub","accessible_item_count":1,
         "direct_item_count":1},
        {"id":"p-beta","name":"Beta","parent_id":null,"accessible_item_count":3,"direct_item_count":2},
        {"id":"p-beta-sub","name":"Beta Sub","parent_id":"p-beta","accessible_item_count":1,"direct_item_count":1}
    ])"));
    // list_projects coverage has only three keys, with no read_issues or scanned counts.
    EXPECT_EQ(JSON(coverageOf(reply)), JSON::parse(R"({"next_cursor":null,"complete":true,"total_candidates":5})"));
}

// Projects outside the scope are hidden, and a visible project whose parent is hidden shows a null
// parent_id.
TEST(ListProjects, ScopeHidesParentsAndItemsOutsideIt) {
    struct Case {
        const char* name;
        BridgeScope scope;
        const char* evidence;
    };
    // p-beta-sub keeps its own counts but loses its parent, since p-beta is not granted.
    const Case cases[] = {
        {"granted subproject", betaSubScope,
         R"([{"id":"p-beta-sub","name":"Beta Sub","parent_id":null,"accessible_item_count":1,"direct_item_count":1}])"},
        {"nothing granted", emptyScope, "[]"},
    };
    // Each case runs list_projects on a fresh fixture and compares only the evidence array.
    for (const Case& c : cases) {
        ReadFixture fx;
        EXPECT_EQ(fx.execute("list_projects", {}, c.scope).object()->at("evidence"), JSON::parse(c.evidence))
            << c.name;
    }
    // A member reference without a recording counts nowhere.
    ReadFixture fx;
    // Adds p-gamma under p-beta-sub whose only member is call/ghost, which has no recording.
    fx.snapshot.projects.push_back(BridgeProject{"p-gamma", "Gamma", "p-beta-sub", {{"call", "ghost"}}});
    // p-gamma falls within the p-beta-sub grant as a descendant.
    const JSON reply = fx.execute("list_projects", {}, betaSubScope);
    // The ghost member does not raise p-beta-sub's subtree count above 1.
    EXPECT_EQ(evidenceArray(reply)[0].object()->at("accessible_item_count"), JSON(1));
    // Because its parent is visible, p-gamma keeps its parent_id.
    EXPECT_EQ(evidenceArray(reply)[1].object()->at("parent_id"), JSON("p-beta-sub"));
    // p-gamma is listed with a count of 0.
    EXPECT_EQ(evidenceArray(reply)[1].object()->at("accessible_item_count"), JSON(0));
}

// Five projects at limit 2 page as 2, 2, 1. Limit and cursor validation follow the same rules as
// list_items.
TEST(ListProjects, PagesWithCursorsAndRefusesBadLimits) {
    ReadFixture fx;
    JSONObject params{{"limit", 2}};
    std::vector<std::string> seen;
    for (int pageNumber = 0; pageNumber < 3; ++pageNumber) {
        const JSON reply = fx.execute("list_projects", params);
        for (const JSON& entry : evidenceArray(reply)) {
            seen.push_back(*entry.object()->at("id").string());
        }
        // Every page, including the last, has exactly these coverage keys.
        EXPECT_EQ(keysOf(coverageOf(reply)), (std::vector<std::string>{"complete", "next_cursor", "total_candidates"}));
        // After the third page this cursor is null, which the check below confirms.
        params["cursor"] = coverageOf(reply).at("next_cursor");
    }
    // Each project appears exactly once, in the listed project order.
    EXPECT_EQ(seen, (Ids{"p-alpha", "p-alpha-sub", "p-alpha-sub-sub", "p-beta", "p-beta-sub"}));
    EXPECT_TRUE(params["cursor"].isNull());

    // Zero, above 50, a numeric string and null are all refused as limits.
    for (const JSON& limit : {JSON(0), JSON(51), JSON("20"), JSON(nullptr)}) {
        EXPECT_EQ(fx.outcome("list_projects", {{"limit", limit}}), "invalidRequest");
    }
    // A 129-character cursor is malformed, while a 128-character one is well formed but unknown,
    // so it is stale.
    EXPECT_EQ(fx.outcome("list_projects", {{"cursor", std::string(129, 'a')}}), "invalidRequest");
    EXPECT_EQ(fx.outcome("list_projects", {{"cursor", std::string(128, 'a')}}), "staleCursor");
    // The bad limit is reported before the unknown cursor.
    EXPECT_EQ(fx.outcome("list_projects", {{"limit", 0}, {"cursor", std::string(128, 'a')}}), "invalidRequest");
}

}  // namespace
}  // namespace brelm::testing

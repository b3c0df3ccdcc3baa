// What every read request passes: the checks in their order, the access scope
// and the request signature, and the dispatch to the methods.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ReadExecute.hpp"
#include "ReadInternals.hpp"
#include "TestSupport.hpp"
#include "brelm/ReadService.hpp"

namespace brelm {
namespace {

// Adds about 55 years of 365-day years to the default Instant, then the minutes. Only the relative
// order of the minutes matters to the tests.
Instant at(int minutes) { return Instant{} + std::chrono::hours(24 * 365 * 55) + std::chrono::minutes(minutes); }

// Source and status are fixed whatever the kind, so items differ only by reference, creation
// minute and title.
BridgeItem item(std::string kind, std::string id, int minutes, std::string title) {
    BridgeItem made;
    made.ref = {std::move(kind), std::move(id)};
    made.title = std::move(title);
    made.createdAt = at(minutes);
    made.source = "call";
    made.status = "done";
    return made;
}

// Brace order is id, name, parent id, members. A missing parent makes a root.
BridgeProject project(std::string id, std::string name, std::optional<std::string> parent, ItemRefSet members) {
    return BridgeProject{std::move(id), std::move(name), std::move(parent), std::move(members)};
}

// A subtree listed child before parent, a second tree, an item in no project
// and a reference that repeats later in the snapshot.
LibrarySnapshot fixtureLibrary() {
    // Listing order here differs from the order the access scope must produce, so the tests can
    // check that it reorders.
    LibrarySnapshot library;
    library.generation = "gen-1";
    library.projects = {
        project("p1a", "Child", "p1", {{"call", "c2"}}),
        project("p1a1", "Grandchild", "p1a", {}),
        project("p1", "Root", std::nullopt, {{"call", "c1"}}),
        project("p2", "Other", std::nullopt, {{"imported", "i3"}}),
    };
    // Creation minutes are c4=0, c2=1, i3=2, first c1=3 and second c1=5. The second c1 has a
    // distinct title, so a result shows which listing of the repeated reference survived.
    library.items = {
        item("call", "c1", 3, "first c1"), item("call", "c2", 1, "c2"),        item("imported", "i3", 2, "i3"),
        item("call", "c4", 0, "c4"),       item("call", "c1", 5, "second c1"),
    };
    return library;
}

// Grants every recording, inside projects or not. Notes stay off unless asked.
BridgeScope allRecordings(bool notes = false) {
    BridgeScope scope;
    scope.allRecordings = true;
    scope.allowNotes = notes;
    return scope;
}

// Grants only the named project ids; every other field keeps its default. Ids need not exist in
// the library.
BridgeScope granted(std::initializer_list<const char*> ids) {
    BridgeScope scope;
    for (const char* id : ids) scope.projectIDs.insert(id);
    return scope;
}

// Flattens the pointers into ids, keeping their order, so whole sequences compare with EXPECT_EQ.
std::vector<std::string> projectIds(const read::AccessScope& access) {
    std::vector<std::string> ids;
    for (const BridgeProject* p : access.accessibleProjects) ids.push_back(p->id);
    return ids;
}

std::vector<std::string> itemTitles(const read::AccessScope& access) {
    std::vector<std::string> titles;
    for (const BridgeItem* i : access.accessibleItems) titles.push_back(i->title);
    return titles;
}

// Expected projects put a parent before its child even though p1a and p1a1 are listed before p1.
// Expected items follow creation minute (c4, c2, i3, c1), and only the first c1 listing appears.
TEST(AccessScopeTest, AdmitsGrantedSubtreesEachReferenceOnceInOrder) {
    struct Case {
        const char* name;
        BridgeScope scope;
        std::vector<std::string> projects;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"all recordings, also outside projects", allRecordings(),
         {"p1", "p1a", "p1a1", "p2"}, {"c4", "c2", "i3", "first c1"}},
        {"a root grants its subtree listed before it", granted({"p1"}), {"p1", "p1a", "p1a1"}, {"c2", "first c1"}},
        {"a child grants only below itself", granted({"p1a"}), {"p1a", "p1a1"}, {"c2"}},
        {"a deleted grant gives nothing", granted({"gone"}), {}, {}},
        {"a deleted grant beside a live one", granted({"p2", "gone"}), {"p2"}, {"i3"}},
    };
    const LibrarySnapshot library = fixtureLibrary();
    for (const Case& c : cases) {
        const read::AccessScope access = read::accessScope(c.scope, library);
        EXPECT_EQ(projectIds(access), c.projects) << c.name;
        EXPECT_EQ(itemTitles(access), c.items) << c.name;
        // A grant naming a missing project adds nothing here, so this count tracks the admitted
        // projects, not the grant list.
        EXPECT_EQ(access.allowedProjectIDs.size(), c.projects.size()) << c.name;
    }
}

// Thousands of references, so that the set grows many times over, each once
// however it is spelled; kind and id are not interchangeable.
TEST(RefPointerSetTest, HoldsEachReferenceOnceUnderCanonicalEquivalence) {
    // Odd indices get kind "call" and even ones "imported". For example, 4998 is imported and 4999
    // is call.
    std::vector<ItemRef> refs;
    for (int index = 0; index < 5000; ++index) refs.push_back({index % 2 ? "call" : "imported", std::to_string(index)});
    // Takes position 5000; the decomposed spelling in sameAgain must find this same entry.
    // {"call","call"} then takes 5001.
    refs.push_back({"call", "caf\u00e9"});
    refs.push_back({"call", "call"});
    const std::vector<ItemRef> sameAgain = {
        {"call", "cafe\u0301"}, {"imported", "4998"}, {"call", "4999"}, {"call", "call"},
    };
    // Each entry misses in its own way: wrong kind for 4998, an index past the range, a prefix of
    // café, kind and id swapped, and an empty id.
    const std::vector<ItemRef> absent = {
        {"call", "4998"}, {"imported", "5000"}, {"call", "caf"}, {"4999", "call"}, {"call", ""},
    };

    read::RefPointerSet set;
    EXPECT_FALSE(set.contains(&refs.front()));
    EXPECT_EQ(set.find(refs.front()), std::nullopt);
    // Insert returns true only for a reference not yet held, and records the given position for
    // it.
    for (std::size_t index = 0; index < refs.size(); ++index) EXPECT_TRUE(set.insert(&refs[index], index)) << index;
    // Re-inserting with position 0 must fail and must not overwrite the stored position, as the
    // finds below confirm.
    for (const ItemRef& ref : refs) EXPECT_FALSE(set.insert(&ref, 0)) << ref.kind << " " << ref.id;
    // Each reference keeps the position of its first insertion.
    const std::size_t sameAgainPositions[] = {5000, 4998, 4999, 5001};
    for (std::size_t index = 0; index < sameAgain.size(); ++index) {
        const ItemRef& ref = sameAgain[index];
        EXPECT_TRUE(set.contains(&ref)) << ref.kind << " " << ref.id;
        // Insert without a position still reports false for a held reference, whatever default it
        // uses.
        EXPECT_FALSE(set.insert(&ref)) << ref.kind << " " << ref.id;
        EXPECT_EQ(set.find(ref), sameAgainPositions[index]) << ref.kind << " " << ref.id;
    }
    for (const ItemRef& ref : absent) {
        EXPECT_FALSE(set.contains(&ref)) << ref.kind << " " << ref.id;
        EXPECT_EQ(set.find(ref), std::nullopt) << ref.kind << " " << ref.id;
    }

    // A reservation far below the final size must not cap the set. All 5002 inserts still succeed
    // as it grows.
    read::RefPointerSet reserved;
    reserved.reserve(3);
    for (const ItemRef& ref : refs) EXPECT_TRUE(reserved.insert(&ref)) << ref.kind << " " << ref.id;
    for (const ItemRef& ref : absent) EXPECT_FALSE(reserved.contains(&ref)) << ref.kind << " " << ref.id;
}

// The view of the signature built as a value, the way the streamed text must read.
JSON viewObject(const read::AccessScope& access) {
    // Items are written with their own JSON form and projects with the signature entry form, in
    // access-scope order. This is the structure the streamed digest must match byte for byte.
    JSONArray items;
    for (const BridgeItem* i : access.accessibleItems) items.push_back(i->toJSON());
    JSONArray projects;
    for (const BridgeProject* p : access.accessibleProjects) projects.push_back(read::projectSignatureEntry(*p));
    return JSON(JSONObject{{"items", JSON(std::move(items))}, {"projects", JSON(std::move(projects))}});
}

// The signature object built as a value, with the view as the digest of its text.
JSON signatureObject(std::string_view method, JSONObject params, const BridgeScope& scope,
                     const LibrarySnapshot& library, const read::AccessScope& access) {
    // The cursor is dropped so that a continued request signs the same as its first page.
    params.erase("cursor");
    // Grants are sorted with text::less so that set iteration order cannot change the signature.
    // Grants naming missing projects are kept.
    std::vector<std::string> ids(scope.projectIDs.begin(), scope.projectIDs.end());
    std::sort(ids.begin(), ids.end(), text::less);
    JSONArray grantedIds(ids.begin(), ids.end());
    return JSON(JSONObject{
        {"generation", JSON(library.generation)},
        {"zone", JSON(library.timeZone.identifier())},
        {"method", JSON(method)},
        {"params", JSON(std::move(params))},
        {"scope", JSON(JSONObject{{"all", JSON(scope.allRecordings)},
                                  {"notes", JSON(scope.allowNotes)},
                                  {"projects", JSON(std::move(grantedIds))}})},
        {"view", JSON(BridgeProtocol::fingerprint(viewObject(access).write({.sortedKeys = true})))},
    });
}

// 3000 items and 40 projects inflate the view. The params hold a cursor to be ignored and nested
// keys written out of order, which sortedKeys must reorder.
TEST(RequestSignatureTest, HashesTheSameTextAsTheBuiltSignatureObject) {
    // Several hundred kilobytes of view, so the text is hashed in many pieces;
    // slashes, accents and line separators need escaping or pass as they are.
    LibrarySnapshot library;
    library.generation = "gen/2";
    library.timeZone = TimeZone("America/Argentina/Buenos_Aires");
    for (int index = 0; index < 3000; ++index) {
        BridgeItem entry = item(index % 3 ? "call" : "imported", "id-" + std::to_string(index), index % 97,
                                "Réunion / \u2028 \"quoted\" " + std::to_string(index));
        // Every fifth item gets a scheduled start, so optional fields appear both present and
        // absent in the view.
        if (index % 5 == 0) entry.scheduledStart = at(index);
        library.items.push_back(std::move(entry));
    }
    for (int index = 0; index < 40; ++index) {
        ItemRefSet members;
        // Project n takes every 40th item starting at n, so each of the 40 projects gets 75
        // members.
        for (int member = index; member < 3000; member += 40) members.insert(library.items[member].ref);
        std::optional<std::string> parent;
        // Indices not divisible by four get the previous project as parent, forming chains such as
        // project-0 ← 1 ← 2 ← 3.
        if (index % 4) parent = "project-" + std::to_string(index - 1);
        library.projects.push_back(project("project-" + std::to_string(index), "Név/" + std::to_string(index),
                                           parent, std::move(members)));
    }
    const JSONObject params{{"query", JSON("a/b é")},
                            {"limit", JSON(7)},
                            {"cursor", JSON("abc")},
                            {"start", JSON(JSONObject{{"z", JSON(1.5)}, {"a", JSON(JSONArray{JSON(), JSON(true)})}})}};
    for (const BridgeScope& scope : {allRecordings(true),
                                     granted({"project-8", "gone", "project-12", "Project-1"})}) {
        const read::AccessScope access = read::accessScope(scope, library);
        // Checks the view digest on its own first, so a mismatch in the full signature can be told
        // apart from one in the view.
        EXPECT_EQ(read::viewDigest(access),
                  BridgeProtocol::fingerprint(viewObject(access).write({.sortedKeys = true})));
        const std::string expected = BridgeProtocol::fingerprint(
            signatureObject("search_items", params, scope, library, access).write({.sortedKeys = true}));
        EXPECT_EQ(read::requestSignature("search_items", params, scope, library, access), expected);
    }
}

// Baseline request: list_items with limit 5 and source "call" over the subtree of p1. Each case
// changes one field of a fresh copy.
struct SignedRequest {
    std::string method = "list_items";
    JSONObject params{{"limit", JSON(5)}, {"source", JSON("call")}};
    BridgeScope scope = granted({"p1"});
    LibrarySnapshot library = fixtureLibrary();

    std::string signature() const {
        // The access scope is recomputed from the current scope and library, so library edits
        // reach both the view and the signature.
        return read::requestSignature(method, params, scope, library, read::accessScope(scope, library));
    }
};

TEST(RequestSignatureTest, ChangesWithTheRequestAndTheAccessibleViewOnly) {
    struct Case {
        const char* name;
        std::function<void(SignedRequest&)> change;
        bool same;
    };
    // Dereferences the match directly, so the tests pass only ids present in the fixture.
    auto projectNamed = [](SignedRequest& r, std::string_view id) -> BridgeProject& {
        return *std::find_if(r.library.projects.begin(), r.library.projects.end(),
                             [&](const BridgeProject& p) { return p.id == id; });
    };
    // items[2] is i3, which lies only in p2 outside the grant, so renaming it leaves the signature
    // alone. items[1] is c2, a member of p1a. p1a1 is inside the p1 subtree even after its parent
    // moves to p1, so every edit to it shows in the view.
    const Case cases[] = {
        {"a cursor", [](SignedRequest& r) { r.params["cursor"] = JSON("token"); }, true},
        {"an inaccessible item", [](SignedRequest& r) { r.library.items[2].title = "renamed"; }, true},
        {"the limit", [](SignedRequest& r) { r.params["limit"] = JSON(6); }, false},
        {"the method", [](SignedRequest& r) { r.method = "search_items"; }, false},
        {"the generation", [](SignedRequest& r) { r.library.generation = "gen-2"; }, false},
        {"the zone", [](SignedRequest& r) { r.library.timeZone = TimeZone("Europe/Paris"); }, false},
        {"the notes grant", [](SignedRequest& r) { r.scope.allowNotes = true; }, false},
        {"a deleted grant", [](SignedRequest& r) { r.scope.projectIDs.insert("gone"); }, false},
        {"a project name", [&](SignedRequest& r) { projectNamed(r, "p1a1").name = "Renamed"; }, false},
        {"a project parent", [&](SignedRequest& r) { projectNamed(r, "p1a1").parentID = "p1"; }, false},
        {"a member", [&](SignedRequest& r) { projectNamed(r, "p1a1").members.insert({"call", "c4"}); }, false},
        {"an accessible item", [](SignedRequest& r) { r.library.items[1].title = "renamed"; }, false},
    };
    const std::string base = SignedRequest{}.signature();
    // Every signature, base or changed, is compared as this 64-character string.
    EXPECT_EQ(base.size(), 64u);
    for (const Case& c : cases) {
        SignedRequest changed;
        c.change(changed);
        EXPECT_EQ(changed.signature() == base, c.same) << c.name;
    }
}

// --- execute ---------------------------------------------------------------------------------------------------------

using testing::failureOf;

class ExecuteTest : public ::testing::Test {
protected:
    // Readers that always succeed: empty metadata, available content "text" for every kind, and a
    // matcher that accepts anything. A failure here comes from the executor's checks, not from the
    // host.
    std::shared_ptr<ReadService> service = ReadService::create(
        [](const ItemRef&) { return JSON(JSONObject{}); },
        [](const ItemRef&, std::string_view) { return SavedContent::available("text"); },
        [](std::string_view, std::string_view) { return true; });
    LibrarySnapshot library = fixtureLibrary();
    bool cancelled = false;
    // Reads `cancelled` on every call, so a test can flip it after setup.
    ReadService::StopTest stopTest = [this] { return cancelled; };

    JSON execute(std::string_view method, const JSONObject& params, const BridgeScope& scope = allRecordings()) {
        return service->execute(method, params, scope, library, nullptr, stopTest);
    }

    // A live cursor of the store, to see whether a request touched it.
    std::string liveCursor() { return *service->page({}, "sig", 45, 20).info.at("next_cursor").string(); }
    // Paging again with that cursor under the same signature succeeds only while the store still
    // holds it. Any BridgeError counts as dropped.
    bool stillLive(const std::string& cursor) {
        try {
            service->page({{"cursor", JSON(cursor)}}, "sig", 45, 20);
            return true;
        } catch (const BridgeError&) {
            return false;
        }
    }
};

TEST_F(ExecuteTest, RefusesUnknownMethodsForeignKeysAndQueryOutsideSearch) {
    struct Case {
        const char* method;
        JSONObject params;
    };
    // Method names match case-sensitively. A key foreign to a method is refused even when its
    // value is null. A query is refused outside search_items, and search_items without one also
    // fails as invalid.
    const Case cases[] = {
        {"list_things", {}},
        {"List_Items", {}},
        {"list_items", {{"page_size", JSON(100)}}},
        {"get_item", {{"limit", JSON(nullptr)}}},
        {"list_projects", {{"source", JSON("call")}}},
        {"list_items", {{"query", JSON("x")}}},
        {"list_projects", {{"query", JSON(nullptr)}}},
        {"get_item", {{"query", JSON("x")}}},
        {"search_items", {}},  // passes the checks, then lacks its query
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { execute(c.method, c.params); }), BridgeFailure::invalidRequest) << c.method;
    }
}

// Cancellation wins over a moving library and an unknown method. The retrieval revision stays 0
// and the cursor opened before stays usable.
TEST_F(ExecuteTest, ACancelledRequestIsStaleBeforeAnythingElseAndTouchesNothing) {
    const std::string cursor = liveCursor();
    library.isMoving = true;
    cancelled = true;
    EXPECT_EQ(failureOf([&] { execute("list_things", {}); }), BridgeFailure::staleCursor);
    EXPECT_EQ(service->retrievalRevision(), 0u);
    EXPECT_TRUE(stillLive(cursor));
}

// The moving check runs before the method is validated. It raises the retrieval revision to 1 and
// drops the cursor opened before.
TEST_F(ExecuteTest, AMovingLibraryDropsEveryCursorEvenForAnUnknownMethod) {
    const std::string cursor = liveCursor();
    library.isMoving = true;
    EXPECT_EQ(failureOf([&] { execute("list_things", {{"x", JSON(1)}}); }), BridgeFailure::moving);
    EXPECT_EQ(service->retrievalRevision(), 1u);
    EXPECT_FALSE(stillLive(cursor));
}

TEST_F(ExecuteTest, ListsTheProjectsOfTheScopeInOrder) {
    // The grant for "gone" adds nothing; the result is p1 followed by its subtree. The fixture
    // never sets a zone, and the reply reports it as "UTC".
    JSON reply = execute("list_projects", {}, granted({"p1", "gone"}));
    std::vector<std::string> ids;
    for (const JSON& entry : *reply.object()->at("evidence").array()) ids.push_back(*entry.object()->at("id").string());
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p1a", "p1a1"}));
    EXPECT_EQ(reply.object()->at("time_zone"), JSON("UTC"));
}

TEST_F(ExecuteTest, ACursorContinuesOnlyTheSameRequestOverTheSameView) {
    // With limit 1 the first page holds the earliest item, c4, and the cursor leads to c2.
    JSON first = execute("list_items", {{"limit", JSON(1)}});
    const JSON cursor = first.object()->at("coverage").object()->at("next_cursor");
    ASSERT_TRUE(cursor.string());

    JSON second = execute("list_items", {{"limit", JSON(1)}, {"cursor", cursor}});
    const JSON& entry = second.object()->at("evidence").array()->at(0);
    EXPECT_EQ(entry.object()->at("item").object()->at("title"), JSON("c2"));

    // A different limit signs differently, so the cursor is stale. So is a new library generation
    // with the original limit.
    EXPECT_EQ(failureOf([&] { execute("list_items", {{"limit", JSON(2)}, {"cursor", cursor}}); }),
              BridgeFailure::staleCursor);
    library.generation = "gen-2";
    EXPECT_EQ(failureOf([&] { execute("list_items", {{"limit", JSON(1)}, {"cursor", cursor}}); }),
              BridgeFailure::staleCursor);
}

}  // namespace
}  // namespace brelm

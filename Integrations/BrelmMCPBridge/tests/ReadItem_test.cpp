/*
 * Tests of the get_item request, run through ReadFixture. execute returns a reply, outcome returns
 * a failure name or "success", and fx.host records each metadata and content read by key. The
 * tests fix the order in which request checks fail, the reply for each saved-content state, and
 * paging by user-perceived characters. They also check that a cursor carries on only for the same
 * request and unchanged text. Each case builds a fresh fixture, so host contents and call records
 * never carry over between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReadFixture.hpp"

namespace brelm::testing {
namespace {

// The scope grants only these two projects. Item c3 lies outside it in the failure cases below.
const BridgeScope alphaScope = grantedProjects({"p-alpha", "p-deleted"});

// emplace does not overwrite, so a "kind" or "id" already in more would win. No caller here passes
// either key.
JSONObject itemParams(const char* kind, const char* id, JSONObject more = {}) {
    more.emplace("kind", kind);
    more.emplace("id", id);
    return more;
}

TEST(GetItem, MetadataIsTheDefaultContent) {
    // Omitting content and asking for "metadata" must give identical replies.
    for (const JSONObject& params : {itemParams("call", "c1"), itemParams("call", "c1", {{"content", "metadata"}})}) {
        ReadFixture fx;
        const JSON reply = fx.execute("get_item", params, alphaScope);
        const JSON expected = JSONObject{
            {"evidence", JSONObject{{"item", fx.snapshot.items[0].toJSON()},
                                    {"participants", fx.host->metadata.at("call/c1")},
                                    {"projects", JSONArray{"p-alpha", "p-alpha-sub"}}}},
            {"coverage", JSONObject{{"complete", true}}},
            {"saved_content_only", true},
            {"time_zone", "Europe/Berlin"},
        };
        EXPECT_EQ(reply, expected);
        // Metadata is read once from the host, under the key "call/c1", and no content is read.
        EXPECT_EQ(fx.host->metadataCalls, (std::vector<std::string>{"call/c1"}));
        EXPECT_TRUE(fx.host->contentCalls.empty());
    }
}

TEST(GetItem, RequestsFailInReadingOrder) {
    struct Case {
        const char* name;
        JSONObject params;
        const char* outcome;
    };
    // Each case pins which check fires first. An absent or unknown kind, or an id that matches no
    // recording in scope, gives unauthorized, while a null or non-string kind or id gives
    // invalidRequest. The item lookup comes before the content check, and notes are refused before
    // page_size is read. Metadata refuses any cursor or page_size key, even null. Page sizes 99
    // and 12001 are refused, and page_size is checked before the cursor. An empty cursor is
    // malformed, whereas an unknown one, or any cursor on text that is not available, is stale.
    const Case cases[] = {
        {"no kind", {{"id", "c1"}}, "unauthorized"},
        {"unknown kind", itemParams("video", "c1"), "unauthorized"},
        {"kind is tested before id is read", {{"kind", "video"}, {"id", 5}}, "unauthorized"},
        {"no id", {{"kind", "call"}}, "unauthorized"},
        {"member without recording", itemParams("call", "ghost"), "unauthorized"},
        {"id of a call under another kind", itemParams("imported", "c1"), "unauthorized"},
        {"recording outside the scope", itemParams("call", "c3"), "unauthorized"},
        {"id in other letter case", itemParams("call", "C1"), "unauthorized"},
        {"kind not a string", {{"kind", 5}, {"id", "c1"}}, "invalidRequest"},
        {"empty kind", {{"kind", ""}, {"id", "c1"}}, "invalidRequest"},
        {"kind null", {{"kind", nullptr}, {"id", "c1"}}, "invalidRequest"},
        {"id null", {{"kind", "call"}, {"id", nullptr}}, "invalidRequest"},
        {"lookup before content", itemParams("call", "c3", {{"content", "video"}}), "unauthorized"},
        {"unknown content", itemParams("call", "c1", {{"content", "video"}}), "invalidRequest"},
        {"content in other case", itemParams("call", "c1", {{"content", "Summary"}}), "invalidRequest"},
        {"notes not allowed", itemParams("call", "c1", {{"content", "notes"}}), "unauthorized"},
        {"notes refused before page size", itemParams("call", "c1", {{"content", "notes"}, {"page_size", "x"}}),
         "unauthorized"},
        {"metadata with cursor", itemParams("call", "c1", {{"cursor", "abc"}}), "invalidRequest"},
        {"metadata with null cursor", itemParams("call", "c1", {{"cursor", nullptr}}), "invalidRequest"},
        {"metadata with page size", itemParams("call", "c1", {{"page_size", 100}}), "invalidRequest"},
        {"metadata with null page size", itemParams("call", "c1", {{"content", "metadata"}, {"page_size", nullptr}}),
         "invalidRequest"},
        {"page size too small", itemParams("call", "c1", {{"content", "summary"}, {"page_size", 99}}),
         "invalidRequest"},
        {"page size too large", itemParams("call", "c1", {{"content", "summary"}, {"page_size", 12001}}),
         "invalidRequest"},
        {"page size as text", itemParams("call", "c1", {{"content", "summary"}, {"page_size", "8000"}}),
         "invalidRequest"},
        {"cursor on absent text", itemParams("imported", "i1", {{"content", "summary"}, {"cursor", "abc"}}),
         "staleCursor"},
        {"page size before the cursor of an absent text",
         itemParams("imported", "i1", {{"content", "summary"}, {"page_size", 99}, {"cursor", "abc"}}), "invalidRequest"},
        {"page size before the cursor of an available text",
         itemParams("call", "c1", {{"content", "summary"}, {"page_size", 99}, {"cursor", "abc"}}), "invalidRequest"},
        {"null cursor on processing text", itemParams("call", "c2", {{"content", "summary"}, {"cursor", nullptr}}),
         "staleCursor"},
        {"empty cursor on available text", itemParams("call", "c1", {{"content", "summary"}, {"cursor", ""}}),
         "invalidRequest"},
        {"unknown cursor on available text", itemParams("call", "c1", {{"content", "summary"}, {"cursor", "abc"}}),
         "staleCursor"},
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        EXPECT_EQ(fx.outcome("get_item", c.params, alphaScope), c.outcome) << c.name;
        // No failing request reaches the host's metadata reader.
        EXPECT_TRUE(fx.host->metadataCalls.empty()) << c.name;
    }
}

TEST(GetItem, MetadataReaderErrorPassesUnchanged) {
    ReadFixture fx;
    // The host error for imported/i1 passes out with its own type rather than being turned into a
    // BridgeError.
    EXPECT_THROW(fx.execute("get_item", itemParams("imported", "i1")), UnreadableMetadata);
}

TEST(GetItem, CancelledRetrievalReadsNothing) {
    // The prologue's test passes; every later one reports the cancellation.
    ReadFixture fx;
    int tests = 0;
    // Returns false on the first test and true on every later one, so only the prologue sees the
    // retrieval as not cancelled.
    const auto cancelledAfterPrologue = [&tests] { return ++tests > 1; };
    try {
        // Cancellation on the metadata path ends the request with staleCursor instead of a reply.
        fx.execute("get_item", itemParams("call", "c1"), allRecordings(), cancelledAfterPrologue);
        ADD_FAILURE() << "metadata answered";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.failure(), BridgeFailure::staleCursor);
    }
    // The counter is reset so the second request's prologue passes too.
    tests = 0;
    const JSON reply = fx.execute("get_item", itemParams("call", "c1", {{"content", "summary"}}), allRecordings(),
                                  cancelledAfterPrologue);
    // On the content path, cancellation gives a read_error state rather than a failure, and
    // neither host reader is called.
    EXPECT_EQ(evidenceObject(reply).at("state"), JSON("read_error"));
    EXPECT_TRUE(fx.host->metadataCalls.empty());
    EXPECT_TRUE(fx.host->contentCalls.empty());
}

TEST(GetItem, UnavailableTextIsAnsweredWithItsState) {
    struct Case {
        const char* kind;
        const char* id;
        const char* content;
        const char* state;
        bool complete;
    };
    // Absent text reports complete coverage, while processing and read_error report incomplete.
    // None of them offers a next cursor.
    const Case cases[] = {
        {"imported", "i1", "summary", "absent", true},
        {"call", "c2", "summary", "processing", false},
        {"imported", "f3", "summary", "read_error", false},
        {"call", "c2", "transcript", "processing", false},
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        const JSON reply = fx.execute("get_item", itemParams(c.kind, c.id, {{"content", c.content}}));
        EXPECT_EQ(reply.object()->at("evidence"),
                  JSON(JSONObject{{"item", ItemRef{c.kind, c.id}.toJSON()},
                                  {"content_type", c.content},
                                  {"state", c.state}}))
            << c.id << " " << c.content;
        EXPECT_EQ(reply.object()->at("coverage"), JSON(JSONObject{{"next_cursor", nullptr}, {"complete", c.complete}}))
            << c.id << " " << c.content;
    }
}

TEST(GetItem, EmptyAndShortTextsAreOneCompletePage) {
    struct Case {
        const char* kind;
        const char* id;
        const char* content;
        BridgeScope scope;
        const char* text;
        int characters;
    };
    const Case cases[] = {
        {"call", "c3", "transcript", allRecordings(), "", 0},
        {"call", "c1", "notes", allRecordings(true), "Private notes.", 14},
        {"imported", "u1", "transcript", allRecordings(),
         "Cafe\u0301 culture \U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA.", 16},
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        const JSON reply = fx.execute("get_item", itemParams(c.kind, c.id, {{"content", c.content}}), c.scope);
        EXPECT_EQ(reply.object()->at("evidence"),
                  JSON(JSONObject{{"item", ItemRef{c.kind, c.id}.toJSON()},
                                  {"content_type", c.content},
                                  {"state", "available"},
                                  {"text", c.text},
                                  {"character_start", 0},
                                  {"character_end", c.characters}}))
            << c.id;
        EXPECT_EQ(reply.object()->at("coverage"),
                  JSON(JSONObject{{"next_cursor", nullptr}, {"complete", true}, {"total_characters", c.characters}}))
            << c.id;
    }
}

TEST(GetItem, PagesAtTheDefaultSizeWithoutSplittingACharacter) {
    ReadFixture fx;
    // 8,001 characters: the 8,000th is a letter with a separate accent, the last a flag.
    const std::string head = std::string(7999, 'a') + "e\u0301";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    fx.host->contents["call/c1/transcript"] = SavedContent::available(head + flag);
    const JSONObject params = itemParams("call", "c1", {{"content", "transcript"}});

    const JSON first = fx.execute("get_item", params);
    // The first page ends at 8,000 with the accent still joined to its e, and reports the total of
    // 8,001.
    EXPECT_EQ(evidenceObject(first).at("text"), JSON(head));
    EXPECT_EQ(evidenceObject(first).at("character_start"), JSON(0));
    EXPECT_EQ(evidenceObject(first).at("character_end"), JSON(8000));
    EXPECT_EQ(coverageOf(first).at("complete"), JSON(false));
    EXPECT_EQ(coverageOf(first).at("total_characters"), JSON(8001));
    // Item pages carry no total_candidates field.
    EXPECT_FALSE(coverageOf(first).contains("total_candidates"));
    ASSERT_NE(coverageOf(first).at("next_cursor").string(), nullptr);

    JSONObject next = params;
    next.emplace("cursor", coverageOf(first).at("next_cursor"));
    const JSON second = fx.execute("get_item", next);
    EXPECT_EQ(evidenceObject(second).at("text"), JSON(flag));
    EXPECT_EQ(evidenceObject(second).at("character_start"), JSON(8000));
    EXPECT_EQ(evidenceObject(second).at("character_end"), JSON(8001));
    EXPECT_EQ(JSON(coverageOf(second)),
              JSON(JSONObject{{"next_cursor", nullptr}, {"complete", true}, {"total_characters", 8001}}));
    // Each page reads the content from the host again: two pages, two reads.
    EXPECT_EQ(fx.host->contentCalls.size(), 2u);

    // Exactly 8,000 characters fit one page.
    fx.host->contents["call/c1/transcript"] = SavedContent::available(head);
    // A text of exactly 8,000 clusters fits the default page, so the first page is already
    // complete.
    EXPECT_EQ(coverageOf(fx.execute("get_item", params)).at("complete"), JSON(true));
}

TEST(GetItem, SmallPagesJoinToTheWholeText) {
    ReadFixture fx;
    // Clusters of one, two, two and three code points ("a", e with a combining accent, a flag, and
    // a three-code-point conjunct). Page boundaries must fall between clusters, never inside one.
    const std::string clusters[] = {"a", "e\u0301", "\U0001F1E9\U0001F1EA", "\u0915\u094D\u0937"};
    std::string whole;
    for (int index = 0; index < 250; ++index) {
        whole += clusters[index % 4];
    }
    fx.host->contents["call/c1/summary"] = SavedContent::available(whole);
    JSONObject params = itemParams("call", "c1", {{"content", "summary"}, {"page_size", 100}});
    std::string joined;
    std::vector<JSON> ends;
    for (int pageNumber = 0; pageNumber < 3; ++pageNumber) {
        const JSON reply = fx.execute("get_item", params);
        joined += *evidenceObject(reply).at("text").string();
        ends.push_back(evidenceObject(reply).at("character_end"));
        params["cursor"] = coverageOf(reply).at("next_cursor");
    }
    EXPECT_EQ(joined, whole);
    // 250 clusters at page size 100 end at 100, 200 and 250.
    EXPECT_EQ(ends, (std::vector<JSON>{100, 200, 250}));
    // The cursor is replaced each round, so after the last page it holds the null next_cursor.
    EXPECT_TRUE(params["cursor"].isNull());
}

TEST(GetItem, CursorFollowsOnlyTheSameRequestAndText) {
    struct Case {
        const char* name;
        std::function<void(ReadFixture&, JSONObject&)> change;
        const char* outcome;
    };
    // A cursor is stale once the page size, the text, its state or the content type differs, even
    // when the other content type holds identical text.
    const Case cases[] = {
        {"unchanged", [](ReadFixture&, JSONObject&) {}, "success"},
        {"other page size", [](ReadFixture&, JSONObject& params) { params["page_size"] = 101; }, "staleCursor"},
        {"text changed",
         [](ReadFixture& fx, JSONObject&) {
             fx.host->contents["call/c1/transcript"] = SavedContent::available(std::string(300, 'b'));
         },
         "staleCursor"},
        {"text now processing",
         [](ReadFixture& fx, JSONObject&) { fx.host->contents["call/c1/transcript"] = SavedContent::processing(); },
         "staleCursor"},
        {"other content of the same text",
         [](ReadFixture& fx, JSONObject& params) {
             fx.host->contents["call/c1/summary"] = fx.host->contents["call/c1/transcript"];
             params["content"] = "summary";
         },
         "staleCursor"},
    };
    for (const Case& c : cases) {
        ReadFixture fx;
        fx.host->contents["call/c1/transcript"] = SavedContent::available(std::string(300, 'a'));
        JSONObject params = itemParams("call", "c1", {{"content", "transcript"}, {"page_size", 100}});
        // The first request pages 300 clusters at 100 per page, so its next_cursor is non-null.
        params["cursor"] = coverageOf(fx.execute("get_item", params)).at("next_cursor");
        c.change(fx, params);
        EXPECT_EQ(fx.outcome("get_item", params), c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace brelm::testing

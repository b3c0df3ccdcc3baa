/*
 * Tests the record types the bridge exchanges as JSON: ItemRef, BridgeItem, BridgeProject and
 * SavedContent. ItemRef equality and hashing treat canonically equivalent ids as one, which lets
 * ItemRefSet and a project's members collapse repeats. Encoding leaves absent optional fields out
 * and writes dates as whole-second UTC text. Decoding takes null as absent, ignores unknown keys
 * and reports a malformed record as JSONReadError.
 */
#include "brelm/LibraryRecords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm {
namespace {

// value() throws when the text does not parse, so a mistyped date fails the test instead of
// producing some default instant.
Instant at(std::string_view text) {
    return parseInternetDateTime(text, true).value();
}

// U+00E9 precomposed, and e followed by U+0301 COMBINING ACUTE ACCENT.
const std::string composed = "caf\xC3\xA9";
const std::string decomposed = "cafe\xCC\x81";

// Baseline item with both scheduled dates absent; each test copies it and changes only the fields
// it exercises.
BridgeItem sampleItem() {
    return BridgeItem{
        .ref = {"call", "c-1"},
        .title = "Weekly sync",
        .createdAt = at("2025-01-02T03:04:05Z"),
        .source = "call",
        .status = "done",
        .scheduledStart = std::nullopt,
        .scheduledEnd = std::nullopt,
    };
}

// Collects keys in the object's iteration order. The tests compare them against byte-ordered
// lists, so that order is checked too.
std::vector<std::string> keysOf(const JSON& value) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : *value.object()) {
        keys.push_back(key);
    }
    return keys;
}

// composed and decomposed differ as bytes but are canonically equal, so the refs must compare
// equal and hash alike. The same id under another kind is a different ref, which leaves the set
// with two entries.
TEST(ItemRefTest, EqualityAndHashFollowCanonicalText) {
    const ItemRefHash hash;
    const ItemRef a{"call", composed};
    const ItemRef b{"call", decomposed};
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_NE((ItemRef{"call", "x"}), (ItemRef{"imported", "x"}));

    ItemRefSet set{a, b, {"imported", composed}};
    EXPECT_EQ(set.size(), 2u);
}

// kind is not limited to the kinds used elsewhere here: any string round-trips through toJSON and
// fromJSON.
TEST(ItemRefTest, AnyKindIsBuiltAndEncoded) {
    const JSON json = ItemRef{"podcast", "p/1"}.toJSON();
    EXPECT_EQ(json, JSON(JSONObject{{"kind", "podcast"}, {"id", "p/1"}}));
    EXPECT_EQ(ItemRef::fromJSON(json), (ItemRef{"podcast", "p/1"}));
}

TEST(BridgeItemTest, ScheduledDatesAreLeftOutWhenAbsent) {
    BridgeItem item = sampleItem();
    EXPECT_EQ(keysOf(item.toJSON()), (std::vector<std::string>{"createdAt", "ref", "source", "status", "title"}));

    item.scheduledStart = at("2025-01-03T09:00:00Z");
    item.scheduledEnd = at("2025-01-03T10:00:00Z");
    const JSON json = item.toJSON();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"createdAt", "ref", "scheduledEnd", "scheduledStart", "source",
                                                      "status", "title"}));
    EXPECT_EQ(json.object()->at("scheduledStart"), JSON("2025-01-03T09:00:00Z"));
    EXPECT_EQ(json.object()->at("ref"), JSON(JSONObject{{"kind", "call"}, {"id", "c-1"}}));
}

// Fractional seconds are dropped on writing, so .9 stays at :05 instead of rounding to :06.
// Offsets are converted, so 10:00 at +02:00 becomes 08:00Z.
TEST(BridgeItemTest, DatesAreWholeSecondsInUTC) {
    BridgeItem item = sampleItem();
    item.createdAt = at("2025-01-02T03:04:05.9Z");
    item.scheduledStart = at("2025-01-02T10:00:00+02:00");
    const JSON json = item.toJSON();
    EXPECT_EQ(json.object()->at("createdAt"), JSON("2025-01-02T03:04:05Z"));
    EXPECT_EQ(json.object()->at("scheduledStart"), JSON("2025-01-02T08:00:00Z"));
}

// writeTo must produce exactly the text of toJSON().write(options) for all four option
// combinations. The items cover escapes in every field, an empty source, a pre-1970 half-second
// start and an end date without a start.
TEST(BridgeItemTest, WriteToMatchesTheWrittenValue) {
    BridgeItem plain = sampleItem();
    BridgeItem awkward = sampleItem();
    awkward.ref = {"imp/orted", "a\"b\\c"};
    awkward.title = "line\nbreak\x01 tab\t " + composed + " \xF0\x9F\x8E\x99 a/b </script>";
    awkward.source = "";
    awkward.status = "\x7F";
    awkward.scheduledStart = at("1969-12-31T23:59:59.5Z");
    awkward.scheduledEnd = at("2025-06-01T00:00:00Z");
    BridgeItem onlyEnd = sampleItem();
    onlyEnd.scheduledEnd = at("2025-06-01T00:00:00Z");

    for (const BridgeItem* item : {&plain, &awkward, &onlyEnd}) {
        for (const bool sorted : {false, true}) {
            for (const bool slashes : {false, true}) {
                const JSONWriteOptions options{.sortedKeys = sorted, .escapeSlashes = slashes};
                std::string written = "prefix";
                item->writeTo(written, options);
                EXPECT_EQ(written, "prefix" + item->toJSON().write(options))
                    << "title " << item->title << " sorted " << sorted << " slashes " << slashes;
            }
        }
    }
}

// The two scheduled dates are independent: an end alone comes back without a start.
TEST(BridgeItemTest, ReadsBackWhatItWrites) {
    BridgeItem item = sampleItem();
    item.scheduledEnd = at("2025-01-03T10:00:00Z");
    const BridgeItem read = BridgeItem::fromJSON(JSON::parse(item.toJSON().write()));
    EXPECT_EQ(read.ref, item.ref);
    EXPECT_EQ(read.title, item.title);
    EXPECT_EQ(read.createdAt, item.createdAt);
    EXPECT_EQ(read.source, item.source);
    EXPECT_EQ(read.status, item.status);
    EXPECT_FALSE(read.scheduledStart);
    EXPECT_EQ(read.scheduledEnd, item.scheduledEnd);
}

// Reading keeps the fractional .250 that writing would drop. Extra keys inside ref are ignored as
// well.
TEST(BridgeItemTest, ReadingTakesNullAsAbsentAndIgnoresUnknownKeys) {
    const JSON json = JSON::parse(R"({"ref":{"kind":"call","id":"c-1","extra":1},"title":"t",)"
                                  R"("createdAt":"2025-01-02T03:04:05.250Z","source":"call","status":"s",)"
                                  R"("scheduledStart":null,"colour":"blue"})");
    const BridgeItem item = BridgeItem::fromJSON(json);
    EXPECT_EQ(item.createdAt, at("2025-01-02T03:04:05.250Z"));
    EXPECT_FALSE(item.scheduledStart);
    EXPECT_FALSE(item.scheduledEnd);
}

// Every malformed record must surface as JSONReadError, the same type the text reader throws. The
// cases cover missing or null required fields, fields of the wrong type, and dates that are not
// full date-times.
TEST(LibraryRecordsTest, MalformedRecordsFailWithTheReadersError) {
    const std::string ref = R"("ref":{"kind":"call","id":"c"})";
    const std::string rest = R"("title":"t","createdAt":"2025-01-02T03:04:05Z","source":"call")";
    struct Case {
        const char* name;
        std::string text;
        int record;  // 0 ItemRef, 1 BridgeItem, 2 BridgeProject
    };
    const std::vector<Case> cases = {
        {"ref not an object", R"(["call","c"])", 0},
        {"ref without id", R"({"kind":"call"})", 0},
        {"ref id a number", R"({"kind":"call","id":7})", 0},
        {"item without status", "{" + ref + "," + rest + "}", 1},
        {"item status null", "{" + ref + "," + rest + R"(,"status":null})", 1},
        {"item ref a string", R"({"ref":"call/c",)" + rest + R"(,"status":"s"})", 1},
        {"item date not a date-time",
         "{" + ref + R"(,"title":"t","createdAt":"2025-01-02","source":"call","status":"s"})", 1},
        {"item date a number", "{" + ref + R"(,"title":"t","createdAt":0,"source":"call","status":"s"})", 1},
        {"item scheduled date malformed", "{" + ref + "," + rest + R"(,"status":"s","scheduledEnd":"soon"})", 1},
        {"project without members", R"({"id":"p","name":"n"})", 2},
        {"project members an object", R"({"id":"p","name":"n","members":{}})", 2},
        {"project member malformed", R"({"id":"p","name":"n","members":[{"kind":"call"}]})", 2},
        {"project parent a number", R"({"id":"p","name":"n","parentID":3,"members":[]})", 2},
    };
    for (const Case& c : cases) {
        const JSON json = JSON::parse(c.text);
        // Any value other than 0 or 1 selects BridgeProject.
        switch (c.record) {
        case 0:
            EXPECT_THROW(ItemRef::fromJSON(json), JSONReadError) << c.name;
            break;
        case 1:
            EXPECT_THROW(BridgeItem::fromJSON(json), JSONReadError) << c.name;
            break;
        default:
            EXPECT_THROW(BridgeProject::fromJSON(json), JSONReadError) << c.name;
        }
    }
}

// parentID is written only when set, and members come out as an array of ref objects.
TEST(BridgeProjectTest, ParentKeyOnlyWhenPresent) {
    BridgeProject project{.id = "p", .name = "Plans", .parentID = std::nullopt, .members = {{"call", "c-1"}}};
    JSON json = project.toJSON();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id", "members", "name"}));
    EXPECT_EQ(json.object()->at("members"), JSON(JSONArray{JSON(JSONObject{{"kind", "call"}, {"id", "c-1"}})}));

    project.parentID = "root";
    json = project.toJSON();
    EXPECT_EQ(json.object()->at("parentID"), JSON("root"));
}

// The first two members are one ref spelled two ways and collapse into one; the third has another
// kind and stays. That leaves two members, and contains finds them under either spelling.
TEST(BridgeProjectTest, ReadingCollapsesRepeatedMembersAndTakesNullParentAsNone) {
    const BridgeProject project = BridgeProject::fromJSON(JSON::parse(
        R"({"id":"p","name":"n","parentID":null,"members":[{"kind":"call","id":"caf\u00e9"},)"
        R"({"kind":"call","id":"cafe\u0301"},{"kind":"imported","id":"caf\u00e9"}]})"));
    EXPECT_FALSE(project.parentID);
    EXPECT_EQ(project.members.size(), 2u);
    EXPECT_TRUE(project.members.contains(ItemRef{"call", composed}));
    EXPECT_TRUE(project.members.contains(ItemRef{"imported", decomposed}));

    const BridgeProject child =
        BridgeProject::fromJSON(JSON::parse(R"({"id":"c","name":"n","parentID":"p","members":[],"x":[1]})"));
    EXPECT_EQ(child.parentID, "p");
    EXPECT_TRUE(child.members.empty());
}

// Each SavedContent factory maps to its own state word; available gives "available" even with an
// empty argument.
TEST(SavedContentTest, StateWords) {
    EXPECT_EQ(SavedContent::available("").stateWord(), "available");
    EXPECT_EQ(SavedContent::absent().stateWord(), "absent");
    EXPECT_EQ(SavedContent::processing().stateWord(), "processing");
    EXPECT_EQ(SavedContent::readError().stateWord(), "read_error");
}

}  // namespace
}  // namespace brelm

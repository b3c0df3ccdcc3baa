/*
 * Tests that ItemFiles maps an item reference to one folder under "items/<kind>/<id>" and reads
 * only files inside it. Each test builds a temporary library, writes the files it needs and checks
 * what `folder`, `content` and `metadata` return. `content` reports a missing, unreadable or
 * oversized file as a SavedContent state, while `metadata` throws. Only regular files are read,
 * and links to them are followed.
 */
#include "ItemFiles.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "TestSupport.hpp"

namespace brelm::host {
namespace {

using testing::TempDir;

// Writes a file of the library, creating the folders above it.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    // Items live several folders deep, so every missing parent is made before the file is written.
    std::filesystem::create_directories(file.parent_path());
    testing::writeFile(file, bytes);
}

// Leaves a socket file at `path`, as a server that went away would.
void makeSocketFile(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed buffer and strcpy also copies the terminating NUL, so the path must be
    // strictly shorter than it. The ASSERT returns from this void helper before the copy.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket file. Closing without unlinking leaves it behind with no listener.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(EscapePathComponent, KeepsOnlyPlainBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"c-2025_01", "c-2025_01"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"%2E", "%252E"},
        {"100%", "100%25"},
        {"a b", "a%20b"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("x\0y", 3), "x%00y"},
    };
    // Streaming `raw` names the failing input, since a bare EXPECT_EQ would show only the two
    // outputs.
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(escapePathComponent(raw), escaped) << raw;
}

TEST(ItemFolder, NoIdLeavesItsKindFolder) {
    TempDir dir;
    const ItemFiles files(dir.path());
    // Each id would climb out of, or reach beside, the kind folder if it were joined as raw path
    // text. Escaping must keep every one a single child of items/call.
    for (const std::string id : {"..", "../..", "../../secret", "/etc", "a/../../b", ".", "%2E%2E", "é/.."}) {
        const auto folder = files.folder(ItemRef{"call", id});
        ASSERT_TRUE(folder) << id;
        EXPECT_EQ(folder->parent_path(), dir.path() / "items" / "call") << id;
        // A folder equal to its own normal form holds no "." or ".." component that the file
        // system could still resolve upward.
        EXPECT_EQ(folder->lexically_normal(), *folder) << id;
    }
    // The kind is escaped too, so "../.." still lands exactly two levels below "items".
    const auto kindFolder = files.folder(ItemRef{"../..", "x"});
    ASSERT_TRUE(kindFolder);
    EXPECT_EQ(kindFolder->parent_path().parent_path(), dir.path() / "items");
}

TEST(ItemFolder, ReadsNothingOutsideIt) {
    TempDir dir;
    writeFile(dir.path() / "secret" / "metadata.json", "{\"leaked\": true}");
    writeFile(dir.path() / "secret" / "notes.txt", "leaked");
    const ItemFiles files(dir.path());
    const ItemRef escaping{"..", "../secret"};
    EXPECT_ANY_THROW(files.metadata(escaping));
    // Unlike metadata, content does not throw on a refused ref. It reports the text as absent.
    EXPECT_EQ(files.content(escaping, "notes").state, SavedContent::State::absent);
    // Nor through the kind of text asked for.
    writeFile(dir.path() / "items" / "call" / "a" / "metadata.json", "{}");
    // Folder "a" exists and holds a file, so the absent state here comes from the escaping kind
    // name and not from a missing folder.
    EXPECT_EQ(files.content(ItemRef{"call", "a"}, "../../../secret/notes").state, SavedContent::State::absent);
}

TEST(ItemFolder, EqualRefsShareOneFolderAndEmptyOnesHaveNone) {
    TempDir dir;
    const ItemFiles files(dir.path());
    // Two differently spelled byte strings for the id must count as one ref and resolve to the
    // same folder.
    EXPECT_EQ(files.folder(ItemRef{"call", "caf\xC3\xA9"}), files.folder(ItemRef{"call", "cafe\xCC\x81"}));
    // An empty id or kind gives no folder at all. The two calls below then throw or give absent.
    EXPECT_FALSE(files.folder(ItemRef{"call", ""}));
    EXPECT_FALSE(files.folder(ItemRef{"", "x"}));
    EXPECT_ANY_THROW(files.metadata(ItemRef{"call", ""}));
    EXPECT_EQ(files.content(ItemRef{"call", ""}, "transcript").state, SavedContent::State::absent);
}

TEST(ItemContent, StateOfEachFileLayout) {
    TempDir dir;
    // With a 16-byte bound, "bound" (16 bytes) is read and "large" (17 bytes) is a read error, so
    // the limit is inclusive.
    const LibraryLimits limits{.maxTextBytes = 16};
    const ItemFiles files(dir.path(), limits);
    const auto folder = [&](const std::string& id) { return dir.path() / "items" / "call" / id; };
    // The literal is split so that the hex escape \x9F stops there. Otherwise the following 'e',
    // itself a hex digit, would be taken into the escape.
    writeFile(folder("text") / "transcript.txt", "Stra\xC3\x9F" "e 12");
    writeFile(folder("empty") / "transcript.txt", "");
    writeFile(folder("processing") / "transcript.processing", "");
    // When both the finished text and the processing marker exist, the finished text wins.
    writeFile(folder("both") / "transcript.txt", "done");
    writeFile(folder("both") / "transcript.processing", "");
    std::filesystem::create_directories(folder("directory") / "transcript.txt");
    // Bytes that are not well-formed UTF-8 give a read error and empty text, never partial text.
    writeFile(folder("invalid") / "transcript.txt", "bad \xC3\x28 byte");
    writeFile(folder("surrogate") / "transcript.txt", "\xED\xA0\x80");
    writeFile(folder("bound") / "transcript.txt", std::string(16, 'x'));
    writeFile(folder("large") / "transcript.txt", std::string(17, 'x'));
    // An existing folder without the file and a folder never made ("no-folder", absent from this
    // setup) both read as absent.
    std::filesystem::create_directories(folder("none"));

    struct Case {
        std::string id;
        SavedContent::State state;
        std::string text;
    };
    const Case cases[] = {
        {"text", SavedContent::State::available, "Stra\xC3\x9F" "e 12"},
        {"empty", SavedContent::State::available, ""},
        {"processing", SavedContent::State::processing, ""},
        {"both", SavedContent::State::available, "done"},
        {"directory", SavedContent::State::readError, ""},
        {"invalid", SavedContent::State::readError, ""},
        {"surrogate", SavedContent::State::readError, ""},
        {"bound", SavedContent::State::available, std::string(16, 'x')},
        {"large", SavedContent::State::readError, ""},
        {"none", SavedContent::State::absent, ""},
        {"no-folder", SavedContent::State::absent, ""},
    };
    for (const Case& c : cases) {
        const SavedContent content = files.content(ItemRef{"call", c.id}, "transcript");
        EXPECT_EQ(content.state, c.state) << c.id;
        EXPECT_EQ(content.text, c.text) << c.id;
    }
}

// A FIFO without a writer would block an ordinary open for good, and a device
// or socket holds no saved text: each reads as the file's read failure at
// once. A link to a regular file is followed.
TEST(ItemContent, OnlyRegularFilesAreRead) {
    TempDir dir;
    const ItemFiles files(dir.path());
    const auto folder = [&](const std::string& id) { return dir.path() / "items" / "call" / id; };
    // The folders are made first so that mkfifo, bind and symlink have a parent to create their
    // entries in.
    for (const std::string id : {"fifo", "socket", "device", "link"}) std::filesystem::create_directories(folder(id));
    writeFile(folder("target") / "transcript.txt", "linked");
    writeFile(folder("target") / "metadata.json", "{}");
    for (const std::string name : {"transcript.txt", "metadata.json"}) {
        ASSERT_EQ(::mkfifo((folder("fifo") / name).c_str(), 0600), 0);
        makeSocketFile(folder("socket") / name);
        // A link to /dev/null puts a device behind an ordinary-looking name.
        std::filesystem::create_symlink("/dev/null", folder("device") / name);
        std::filesystem::create_symlink(folder("target") / name, folder("link") / name);
    }

    // Each of these fails at once for both calls. A hang here would mean the FIFO was opened
    // normally.
    for (const std::string id : {"fifo", "socket", "device"}) {
        const SavedContent content = files.content(ItemRef{"call", id}, "transcript");
        EXPECT_EQ(content.state, SavedContent::State::readError) << id;
        EXPECT_ANY_THROW(files.metadata(ItemRef{"call", id})) << id;
    }
    EXPECT_EQ(files.content(ItemRef{"call", "link"}, "transcript").text, "linked");
    // The linked metadata.json holds "{}", so it reads as an empty object.
    EXPECT_EQ(files.metadata(ItemRef{"call", "link"}), JSON(JSONObject{}));
}

TEST(ItemContent, EachKindReadsItsOwnFile) {
    TempDir dir;
    const ItemFiles files(dir.path());
    const auto folder = dir.path() / "items" / "imported" / "i";
    writeFile(folder / "summary.txt", "S");
    writeFile(folder / "notes.txt", "N");
    const ItemRef ref{"imported", "i"};
    EXPECT_EQ(files.content(ref, "summary").text, "S");
    EXPECT_EQ(files.content(ref, "notes").text, "N");
    // Folder "i" holds only summary.txt and notes.txt, so any other kind gives absent.
    EXPECT_EQ(files.content(ref, "transcript").state, SavedContent::State::absent);
    EXPECT_EQ(files.content(ref, "metadata").state, SavedContent::State::absent);
}

TEST(ItemMetadata, ReadsJSONAndThrowsOtherwise) {
    TempDir dir;
    // The "large" file is 2 + 80 + 2 = 84 bytes, over the 64-byte bound, although it is valid
    // JSON.
    const ItemFiles files(dir.path(), LibraryLimits{.maxMetadataBytes = 64});
    const auto folder = [&](const std::string& id) { return dir.path() / "items" / "call" / id; };
    writeFile(folder("ok") / "metadata.json", R"({"attendees": ["Ana"], "speaker_names": {"S1": "Ana"}})");
    writeFile(folder("broken") / "metadata.json", "{\"attendees\": [");
    writeFile(folder("large") / "metadata.json", "[\"" + std::string(80, 'x') + "\"]");
    std::filesystem::create_directories(folder("missing"));

    const JSON metadata = files.metadata(ItemRef{"call", "ok"});
    ASSERT_NE(metadata.object(), nullptr);
    EXPECT_EQ(metadata.object()->at("attendees"), JSON(JSONArray{JSON("Ana")}));
    // A malformed file, an oversized file, a missing file and a missing folder all throw. metadata
    // has no absent state.
    for (const std::string id : {"broken", "large", "missing", "no-folder"}) {
        EXPECT_ANY_THROW(files.metadata(ItemRef{"call", id})) << id;
    }
}

}  // namespace
}  // namespace brelm::host

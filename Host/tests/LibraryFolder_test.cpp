/*
 * Tests that LibraryFolder turns library.json into a LibrarySnapshot: its items, projects, time
 * zone and generation. The tests also check that it caches the snapshot until the file changes and
 * refuses bad or unusual files with worded errors. Each test writes the file with the helpers
 * below and calls `snapshot()`. A throw is read through `refusalOf`, and a return is compared by
 * pointer to see whether the cached snapshot came back.
 */
#include "LibraryFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "TestSupport.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::host {
namespace {

using testing::TempDir;
using testing::writeFile;

// Item "a" leaves out scheduledStart, while item "b" sets it to null explicitly. The project lists
// "a" as its only member.
const std::string itemA = R"({"ref": {"kind": "call", "id": "a"}, "title": "A", "createdAt": "2025-01-02T03:04:05Z",
                              "source": "call", "status": "ready"})";
const std::string itemB = R"({"ref": {"kind": "imported", "id": "b"}, "title": "B", "createdAt": "2025-01-03T00:00:00Z",
                              "source": "url", "status": "ready", "scheduledStart": null})";
const std::string project = R"({"id": "P", "name": "Product", "members": [{"kind": "call", "id": "a"}]})";

// `extra` is spliced in after the projects array, inside the closing brace, so it must begin with
// a comma.
std::string library(const std::string& items, const std::string& extra = "") {
    return R"({"timeZone": "Europe/Berlin", "items": [)" + items + R"(], "projects": [)" + project + "]" + extra + "}";
}

// What the error of a library that cannot be served says; a test failure
// when there is none.
std::string refusalOf(LibraryFolder& folder) {
    // Returns the message of whatever snapshot() throws. If nothing is thrown, the test is marked
    // failed and the result is empty.
    try {
        folder.snapshot();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "the library was served";
    return {};
}

class LibraryFolderTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir.path() / "library.json"; }
    TempDir dir;
    // Members are initialized in declaration order, so `dir` exists before the folder is built on
    // it. No library.json exists yet at that point.
    LibraryFolder folder{dir.path()};
};

TEST_F(LibraryFolderTest, ReadsItemsProjectsZoneAndStatedGeneration) {
    writeFile(file(), library(itemA + "," + itemB, R"(, "generation": "g7")"));
    const SnapshotPtr snapshot = folder.snapshot();
    ASSERT_EQ(snapshot->items.size(), 2u);
    // Items keep the order of the file's array.
    EXPECT_EQ(snapshot->items[1].ref, (ItemRef{"imported", "b"}));
    EXPECT_FALSE(snapshot->items[1].scheduledStart);
    ASSERT_EQ(snapshot->projects.size(), 1u);
    EXPECT_EQ(snapshot->projects[0].members.size(), 1u);
    EXPECT_EQ(snapshot->timeZone.identifier(), "Europe/Berlin");
    EXPECT_EQ(snapshot->generation, "g7");
    EXPECT_FALSE(snapshot->isMoving);
}

TEST_F(LibraryFolderTest, GenerationDefaultsToTheFingerprintOfTheFile) {
    // A missing key and an explicit null both fall back to the fingerprint of the exact file
    // bytes.
    for (const std::string& bytes : {library(itemA), library(itemA, R"(, "generation": null)")}) {
        writeFile(file(), bytes);
        EXPECT_EQ(folder.snapshot()->generation, BridgeProtocol::fingerprint(bytes));
    }
}

TEST_F(LibraryFolderTest, HandsOutTheCachedSnapshotUntilTheFileChanges) {
    writeFile(file(), library(itemA));
    const SnapshotPtr first = folder.snapshot();
    // Equal pointers prove that the cached object itself is returned, not just an equal copy.
    EXPECT_EQ(folder.snapshot(), first);

    // Rewritten in place with a different length.
    writeFile(file(), library(itemA + "," + itemB));
    const SnapshotPtr second = folder.snapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->items.size(), 2u);
    EXPECT_NE(second->generation, first->generation);

    // Replaced by rename with content of the same length: a new file.
    writeFile(dir.path() / "next.json", library(itemB + "," + itemA));
    ASSERT_EQ(::rename((dir.path() / "next.json").c_str(), file().c_str()), 0);
    const SnapshotPtr third = folder.snapshot();
    EXPECT_NE(third, second);
    EXPECT_EQ(third->items[0].ref.id, "b");
}

// Rewritten in place with content of the same length and the modification
// time put back, as "cp -p" and "rsync --inplace -t" leave it.
TEST_F(LibraryFolderTest, SeesAnEditThatKeepsSizeAndModificationTime) {
    writeFile(file(), library(itemA + "," + itemB));
    struct stat original {};
    ASSERT_EQ(::stat(file().c_str(), &original), 0);
    const SnapshotPtr first = folder.snapshot();

    // The change time moves with the file system's clock, which may tick
    // more coarsely than one rewrite takes.
    struct stat edited {};
    // The loop retries for at most about a second (1000 × 1 ms) until the change time differs from
    // the original.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        writeFile(file(), library(itemB + "," + itemA));
        // Restores the original access and modification times after the rewrite.
        const timespec times[2] = {original.st_atim, original.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
        ASSERT_EQ(::stat(file().c_str(), &edited), 0);
        if (edited.st_ctim.tv_sec != original.st_ctim.tv_sec || edited.st_ctim.tv_nsec != original.st_ctim.tv_nsec)
            break;
        ::usleep(1000);
    }
    // Inode, size and modification time all match the original, so only the contents and change
    // time reveal the edit.
    ASSERT_EQ(edited.st_ino, original.st_ino);
    ASSERT_EQ(edited.st_size, original.st_size);
    ASSERT_EQ(edited.st_mtim.tv_sec, original.st_mtim.tv_sec);
    ASSERT_EQ(edited.st_mtim.tv_nsec, original.st_mtim.tv_nsec);

    const SnapshotPtr second = folder.snapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->items[0].ref.id, "b");
}

TEST_F(LibraryFolderTest, MovingFileMarksTheSnapshot) {
    writeFile(file(), library(itemA));
    const SnapshotPtr still = folder.snapshot();
    // The marker is a separate file beside library.json. Its presence changes only isMoving, not
    // the generation or the items.
    writeFile(dir.path() / ".moving", "");
    const SnapshotPtr moving = folder.snapshot();
    EXPECT_TRUE(moving->isMoving);
    EXPECT_EQ(moving->generation, still->generation);
    EXPECT_EQ(moving->items.size(), still->items.size());
    std::filesystem::remove(dir.path() / ".moving");
    EXPECT_FALSE(folder.snapshot()->isMoving);
}

TEST_F(LibraryFolderTest, BadLibraryThrowsAndIsNotServedFromTheCache) {
    writeFile(file(), library(itemA));
    const SnapshotPtr good = folder.snapshot();
    // Each refusal names the file once, then says what is wrong in it.
    const std::pair<std::string, std::string> bad[] = {
        {"[]", "the document is not an object"},
        {R"({"items": [], "projects": []})", "missing key \"timeZone\""},
        {R"({"timeZone": "Mars/Olympus", "items": [], "projects": []})",
         "unknown time zone: Mars/Olympus (no zone file of that name in /usr/share/zoneinfo)"},
        {R"({"timeZone": 1, "items": [], "projects": []})", "\"timeZone\" is not a string"},
        {R"({"timeZone": "UTC", "projects": []})", "missing key \"items\""},
        {R"({"timeZone": "UTC", "items": {}, "projects": []})", "\"items\" is not an array"},
        {R"({"timeZone": "UTC", "items": [], "projects": [], "generation": 3})", "\"generation\" is not a string"},
    };
    for (const auto& [bytes, why] : bad) {
        writeFile(file(), bytes);
        // Each message is the file path, a colon, then the reason.
        EXPECT_EQ(refusalOf(folder), file().string() + ": " + why) << bytes;
    }
    // What the JSON reader and the records refuse is theirs to word.
    const std::string malformed[] = {
        "",
        "not json",
        R"({"timeZone": "UTC", "items": [{"ref": {"kind": "call", "id": "a"}, "title": "A"}], "projects": []})",
        R"({"timeZone": "UTC", "items": [], "projects": [{"id": "P"}]})",
    };
    for (const std::string& bytes : malformed) {
        writeFile(file(), bytes);
        const std::string refusal = refusalOf(folder);
        EXPECT_TRUE(refusal.starts_with(file().string() + ": ")) << bytes;
        // After the path prefix, "library.json" must not appear again, so the JSON reader's and
        // the records' own wording does not repeat the file name.
        EXPECT_EQ(refusal.find("library.json", file().string().size()), std::string::npos) << refusal;
    }
    std::filesystem::remove(file());
    EXPECT_EQ(refusalOf(folder), file().string() + " cannot be read: No such file or directory");

    // A good file after the failures is parsed afresh: two items, not the one item of the snapshot
    // cached before.
    writeFile(file(), library(itemA + "," + itemB));
    EXPECT_EQ(folder.snapshot()->items.size(), 2u);
}

// A FIFO without a writer would block an ordinary open for good; a socket
// cannot be opened at all. Neither holds a library.
TEST_F(LibraryFolderTest, AnythingButARegularFileInPlaceOfTheLibraryThrowsAtOnce) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
        {"socket", [&] { testing::makeSocketFile(file()); }},
        {"directory", [&] { std::filesystem::create_directory(file()); }},
    };
    for (const auto& [kind, make] : cases) {
        // `make` puts the non-regular entry exactly where library.json belongs.
        make();
        EXPECT_EQ(refusalOf(folder), file().string() + " is not a regular file") << kind;
        // `remove` deletes the FIFO, the socket or the empty directory alike, making room for a
        // regular file.
        std::filesystem::remove(file());
        writeFile(file(), library(itemA));
        EXPECT_EQ(folder.snapshot()->items.size(), 1u) << kind;
        // Removing the file again lets the next case create its own entry at the path, which
        // mkfifo would refuse if anything were already there.
        std::filesystem::remove(file());
    }
}

TEST(LibraryFolderLimits, OversizedLibraryThrows) {
    TempDir dir;
    writeFile(dir.path() / "library.json", library(itemA));
    // The bound is far below the size of a one-item library, so the file is refused before
    // parsing.
    LibraryFolder folder(dir.path(), LibraryLimits{.maxLibraryBytes = 64});
    EXPECT_EQ(refusalOf(folder), (dir.path() / "library.json").string() + " is larger than 64 bytes");
}

}  // namespace
}  // namespace brelm::host

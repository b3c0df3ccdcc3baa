/*
 * Exercises PrivateFiles, which keeps one connection record in a private directory. It creates
 * directories with owner-only modes, writes the record by replacing it, reads it back through
 * ConnectionRecord and empties it on revoke. It refuses any entry whose type, owner, mode, link
 * count or path spelling breaks its rules. Every test runs in a fixture that builds a private
 * directory under a temporary folder and compares the count of open descriptors before and after
 * the test, so a refused path that leaks a descriptor fails too. Results are compared as
 * BridgeFailure values captured by failureOf, and some tests also compare the operator-facing
 * detail text.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "TestSupport.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/PrivateFiles.hpp"

namespace brelm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The failure that `operation` throws, or nothing when it succeeds.
std::optional<BridgeFailure> failureOf(const std::function<void()>& operation) {
    // Only BridgeError is caught. Any other exception, such as the std::system_error expected when
    // a parent cannot be created, propagates and fails the test instead of reading as success.
    try {
        operation();
    } catch (const BridgeError& error) {
        return error.failure();
    }
    return std::nullopt;
}

// Uses lstat so a symbolic link reports its own mode, not its target's. The mask 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so a private directory
// compares as 0700 and not 040700.
mode_t modeOf(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// 64 copies of the lowercase hexadecimal digit 'c', which passes the credential check for an
// enabled record.
const std::string validCredential(64, 'c');

// Builds an enabled record with a fixed scope. The credential parameter lets a test store one that
// fails validation, such as "abc".
ConnectionRecord enabledRecord(std::string credential = validCredential) {
    return ConnectionRecord{true, std::move(credential), BridgeScope{false, {"p1", "p2"}, true}};
}

// Every test starts from a fresh folder and must give back every descriptor it took.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override { descriptorsBefore_ = testing::openDescriptorCount(); }
    // Runs after the test body, so a descriptor left open by any operation in the body shows up as
    // a difference from the count taken in SetUp.
    void TearDown() override { EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore_); }

    fs::path recordFile() const { return directory / PrivateFiles::recordFileName; }
    // create_directories applies a umask-derived mode, so 0700 is set explicitly afterwards. A
    // directory that already exists is kept and only its mode is reset.
    void makeDirectory() const {
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms::owner_all);
    }
    // Recreates the directory first, so callers may use this right after
    // fs::remove_all(directory). The default mode 0600 is the one the record checks accept.
    void putRecordText(const std::string& text, mode_t mode = 0600) const {
        makeDirectory();
        testing::writeFile(recordFile(), text, mode);
    }
    // Discards any record that was read; callers only care whether and how the call threw.
    std::optional<BridgeFailure> recordFailure() const {
        return failureOf([&] { PrivateFiles::record(directory); });
    }
    std::optional<BridgeFailure> revokeFailure() const {
        return failureOf([&] { PrivateFiles::revokeRecord(directory); });
    }
    // Cases that chown to another user cannot run without root, so they are skipped unless the
    // real user id is 0.
    bool runningAsRoot() const { return ::getuid() == 0; }

    // temp is declared before directory because members are initialized in declaration order and
    // directory is computed from temp.
    TempDir temp;
    fs::path directory = temp.privateDirectory();

private:
    int descriptorsBefore_ = 0;
};

TEST_F(PrivateFilesTest, WriteCreatesPrivateDirectoriesAndReplacesAtomically) {
    fs::path deep = temp.path() / "a" / "b" / "ClaudeBridge";
    // The three-level path does not exist yet. Reading it gives no record, but revoking treats the
    // absent directory as unsafe configuration rather than as nothing to do.
    EXPECT_EQ(PrivateFiles::record(deep), std::nullopt);
    EXPECT_EQ(failureOf([&] { PrivateFiles::revokeRecord(deep); }), BridgeFailure::unsafeConfiguration);

    // write creates every missing level. The checks below show the parent gets 0700 as well as the
    // final directory, and the record file gets 0600.
    PrivateFiles::write(enabledRecord(), deep);
    EXPECT_EQ(modeOf(deep.parent_path()), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_EQ(modeOf(deep / PrivateFiles::recordFileName), 0600u);

    ConnectionRecord replacement{false, std::nullopt, BridgeScope{true, {}, false}};
    // A trailing slash still names the same directory. The second write replaces the first record
    // instead of failing because a record already exists.
    PrivateFiles::write(replacement, deep.string() + "/");
    // read returns the raw file text, so the comparison is with the encoded form of the
    // replacement.
    EXPECT_EQ(PrivateFiles::read(deep / PrivateFiles::recordFileName, PrivateFiles::maxRecordBytes, true),
              replacement.encoded());
    // No entry may start with temporaryPrefix after write returns, so the file used for the
    // replacement is not left behind.
    for (const auto& entry : fs::directory_iterator(deep)) {
        EXPECT_NE(entry.path().filename().string().rfind(PrivateFiles::temporaryPrefix, 0), 0u) << entry.path();
    }

    // The disabled record with no credential reads back as written, and its scope compares equal
    // through BridgeScope's equality.
    std::optional<ConnectionRecord> back = PrivateFiles::record(deep);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->enabled);
    EXPECT_EQ(back->credential, std::nullopt);
    EXPECT_EQ(back->scope, replacement.scope);
}

// A missing record file and an empty one both mean no record. An empty file is what revokeRecord
// leaves behind.
TEST_F(PrivateFilesTest, EmptyOrMissingFileIsNoRecord) {
    makeDirectory();
    EXPECT_EQ(PrivateFiles::record(directory), std::nullopt);
    putRecordText("");
    EXPECT_EQ(PrivateFiles::record(directory), std::nullopt);
}

TEST_F(PrivateFilesTest, RecordFileIsLimitedTo16384Bytes) {
    // JSON white space pads a valid record to the exact size.
    std::string text = enabledRecord().encoded();
    // Pads with spaces so the file is exactly maxRecordBytes long. For example, a 150-byte
    // encoding would get 16234 spaces, and the padded JSON still decodes.
    text.append(static_cast<std::size_t>(PrivateFiles::maxRecordBytes) - text.size(), ' ');
    putRecordText(text);
    EXPECT_TRUE(PrivateFiles::record(directory).has_value());

    // One byte over the limit is refused as readError, not unsafeConfiguration, so the size limit
    // is reported as a reading failure rather than as a bad record.
    putRecordText(text + " ");
    EXPECT_EQ(recordFailure(), BridgeFailure::readError);
}

TEST_F(PrivateFilesTest, EnabledRecordNeedsA64DigitHexCredential) {
    struct Case {
        const char* name;
        std::optional<std::string> credential;
        bool enabled;
        bool accepted;
    };
    // Credential rules apply only to enabled records. An enabled record needs exactly 64 ASCII
    // hexadecimal digits in either case; a disabled one is accepted with any credential or none.
    // The combining-mark case shows as 64 characters but holds 65 code points, and its expected
    // refusal shows the length is not counted in displayed characters.
    const Case cases[] = {
        {"64 lowercase", validCredential, true, true},
        {"64 uppercase", std::string(64, 'F'), true, true},
        {"mixed digits", std::string(32, '0') + std::string(16, 'a') + std::string(16, 'D'), true, true},
        {"63 digits", std::string(63, 'a'), true, false},
        {"65 digits", std::string(65, 'a'), true, false},
        {"contains g", std::string(63, 'a') + "g", true, false},
        {"combining mark keeps 64 characters", std::string(63, 'a') + "a\u0301", true, false},
        {"none", std::nullopt, true, false},
        {"empty", std::string(), true, false},
        {"disabled with a bad one", std::string("not a credential"), false, true},
        {"disabled with none", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same record file in the same directory, so nothing from the
        // previous case remains.
        ConnectionRecord stored{c.enabled, c.credential, BridgeScope{}};
        putRecordText(stored.encoded());
        if (!c.accepted) {
            // A refused credential gives unsafeConfiguration, the same failure as a record that
            // does not decode.
            EXPECT_EQ(recordFailure(), BridgeFailure::unsafeConfiguration);
            continue;
        }
        std::optional<ConnectionRecord> read = PrivateFiles::record(directory);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->enabled, c.enabled);
        EXPECT_EQ(read->credential, c.credential);
    }
}

TEST_F(PrivateFilesTest, UndecodableRecordIsUnsafeConfiguration) {
    // The cases are truncated JSON, a JSON null, an array, an enabled flag that is a number, and a
    // byte that is not valid UTF-8. Each one gives unsafeConfiguration from record.
    for (const char* text : {"{", "null", "[]", R"({"enabled":1,"scope":{}})", "\xff"}) {
        SCOPED_TRACE(text);
        putRecordText(text);
        EXPECT_EQ(recordFailure(), BridgeFailure::unsafeConfiguration);
    }
}

TEST_F(PrivateFilesTest, RecordFileMustBeAPrivateRegularFileWithOneLink) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> arrange;
        std::optional<BridgeFailure> onRecord;
        std::optional<BridgeFailure> onRevoke;
        bool needsRoot = false;
    };
    const std::string text = enabledRecord().encoded();
    const fs::path elsewhere = temp.path() / "elsewhere.json";
    // record and revokeRecord differ in two ways. A refused file is readError when reading but
    // unsafeConfiguration when revoking. A second hard link is accepted when reading but refused
    // when revoking, because emptying the file in place through one name would also empty the
    // other name.
    const Case cases[] = {
        {"private regular file", [&](const fs::path& file) { testing::writeFile(file, text); }, std::nullopt,
         std::nullopt},
        {"symbolic link",
         [&](const fs::path& file) {
             // The link points outside the private directory. The size check after each case
             // confirms that neither operation wrote through it.
             testing::writeFile(elsewhere, text);
             fs::create_symlink(elsewhere, file);
         },
         BridgeFailure::readError, BridgeFailure::unsafeConfiguration},
        {"mode 0640", [&](const fs::path& file) { testing::writeFile(file, text, 0640); }, BridgeFailure::readError,
         BridgeFailure::unsafeConfiguration},
        {"second hard link",
         [&](const fs::path& file) {
             testing::writeFile(file, text);
             // The second link sits in the same private directory, so only the link count differs
             // from the accepted case.
             fs::create_hard_link(file, file.parent_path() / "second-link");
         },
         std::nullopt, BridgeFailure::unsafeConfiguration},
        {"owned by another user",
         [&](const fs::path& file) {
             testing::writeFile(file, text);
             ASSERT_EQ(::chown(file.c_str(), testing::foreignUid, testing::foreignGid), 0);
         },
         BridgeFailure::readError, BridgeFailure::unsafeConfiguration, true},
        {"a directory", [&](const fs::path& file) { fs::create_directory(file); }, BridgeFailure::readError,
         BridgeFailure::unsafeConfiguration},
        // Opened without blocking: a pipe with no writer or reader must not hang either operation.
        {"a named pipe", [&](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         BridgeFailure::readError, BridgeFailure::unsafeConfiguration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !runningAsRoot()) continue;
        // Each case starts from an empty directory and no stray link target, so a FIFO, a
        // directory named like the record, or an old target cannot affect the next case.
        fs::remove_all(directory);
        fs::remove(elsewhere);
        makeDirectory();
        c.arrange(recordFile());

        EXPECT_EQ(recordFailure(), c.onRecord);
        EXPECT_EQ(revokeFailure(), c.onRevoke);
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(fs::file_size(elsewhere), text.size());  // a link's target stays whole
        }
    }
}

TEST_F(PrivateFilesTest, DirectoriesThatAreNotPrivateAreRefusedAndLeftAlone) {
    PrivateFiles::write(enabledRecord(), directory);
    // saved is compared after every case to show that a refused write did not replace the record
    // with the 'e' credential.
    const std::string saved = PrivateFiles::read(recordFile(), PrivateFiles::maxRecordBytes, true).value();
    const fs::path parent = directory.parent_path();

    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
        bool foreignOwner = false;
    };
    // The private directory is refused at 0750 and 0701, which give the group read access or
    // others search access. The parent is refused at 0775 and 0720, where the group can write it.
    // The parent's foreign-owner case keeps 0755, so only its owner differs there.
    const Case cases[] = {
        {"private directory 0750", directory, 0750},
        {"private directory 0701", directory, 0701},
        {"parent 0775", parent, 0775},
        {"parent 0720", parent, 0720},
        {"private directory of another user", directory, 0700, true},
        {"parent of another user", parent, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignOwner && !runningAsRoot()) continue;
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        if (c.foreignOwner) {
            ASSERT_EQ(::chown(c.path.c_str(), testing::foreignUid, testing::foreignGid), 0);
        }

        // Both prepareDirectory and write must refuse. The write uses a different credential, so a
        // write that went through would show in the final comparison.
        EXPECT_EQ(failureOf([&] { PrivateFiles::prepareDirectory(directory); }), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(failureOf([&] { PrivateFiles::write(enabledRecord(std::string(64, 'e')), directory); }),
                  BridgeFailure::unsafeConfiguration);
        // The mode is unchanged afterwards: a refusal reports the problem and does not chmod the
        // entry into shape.
        EXPECT_EQ(modeOf(c.path), c.mode);

        // Restores the directory to 0700, the parent to 0755 and ownership to the test user, so
        // the next case starts from an accepted layout. chown to one's own ids needs no root.
        ASSERT_EQ(::chmod(c.path.c_str(), c.path == directory ? 0700 : 0755), 0);
        ASSERT_EQ(::chown(c.path.c_str(), ::getuid(), ::getgid()), 0);
        EXPECT_EQ(PrivateFiles::read(recordFile(), PrivateFiles::maxRecordBytes, true), saved);
    }

    // Reading and revoking check the private directory itself, not its parent.
    ASSERT_EQ(::chmod(directory.c_str(), 0750), 0);
    EXPECT_EQ(recordFailure(), BridgeFailure::unsafeConfiguration);
    EXPECT_EQ(revokeFailure(), BridgeFailure::unsafeConfiguration);
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
}

// Reading and emptying the record both name an entry of the wrong kind for
// what it is, a symbolic link too, which opening without following it
// reports as a loop of links.
TEST_F(PrivateFilesTest, RecordOfTheWrongKindIsNamedForWhatItIs) {
    // Returns the detail of a BridgeError, or a sentinel text that matches no expected detail, so
    // a call that does not throw fails the comparison.
    const auto detailOf = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const BridgeError& error) {
            return std::string(error.detail());
        }
        return std::string("no failure");
    };
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"a symbolic link", [&](const fs::path& file) { fs::create_symlink(temp.path() / "elsewhere.json", file); }},
        {"a directory", [](const fs::path& file) { fs::create_directory(file); }},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& [kind, arrange] : cases) {
        fs::remove_all(directory);
        makeDirectory();
        arrange(recordFile());
        // For a FIFO, for example, the expected text is the record path followed by " is a FIFO,
        // not a regular file". The article is part of kind.
        const std::string expected = recordFile().string() + " is " + kind + ", not a regular file";
        EXPECT_EQ(detailOf([&] { PrivateFiles::record(directory); }), expected);
        EXPECT_EQ(detailOf([&] { PrivateFiles::revokeRecord(directory); }), expected);
    }
}

TEST_F(PrivateFilesTest, PrivateDirectoryThatIsASymbolicLinkIsRefusedHoweverItIsSpelled) {
    fs::create_directories(directory.parent_path());
    const fs::path real = temp.path() / "real";
    fs::create_directories(real / "sub");
    fs::permissions(real, fs::perms::owner_all);
    const std::string saved = enabledRecord().encoded();
    testing::writeFile(real / PrivateFiles::recordFileName, saved, 0600);
    fs::create_directory_symlink(real, directory);

    // A trailing slash or "." makes lstat and O_NOFOLLOW resolve the link unless it is stripped
    // first; a final ".." resolves everything before it.
    const std::string link = directory.string();
    // Goes into real and back out with "..", so the spelling passes through the real directory but
    // still ends at the link.
    const std::string throughReal = (real / ".." / directory.lexically_relative(temp.path())).string();
    // Every spelling must be refused by all five operations. For instance, link + "/sub/.." would
    // reach real/sub and then real if the link were followed.
    for (const std::string& spelling : {link, link + "/", link + "//", link + "/.", link + "/./", link + "/.//.",
                                        throughReal + "/.", link + "/sub/.."}) {
        SCOPED_TRACE(spelling);
        const fs::path path(spelling);
        EXPECT_EQ(failureOf([&] { PrivateFiles::check(path, S_IFDIR, true); }), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(failureOf([&] { PrivateFiles::prepareDirectory(path); }), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(failureOf([&] { PrivateFiles::write(enabledRecord(), path); }), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(failureOf([&] { PrivateFiles::record(path); }), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(failureOf([&] { PrivateFiles::revokeRecord(path); }), BridgeFailure::unsafeConfiguration);
    }
    // After all the refusals, the real record is unchanged and real holds just the record and
    // "sub", so nothing was written through the link.
    EXPECT_EQ(PrivateFiles::read(real / PrivateFiles::recordFileName, PrivateFiles::maxRecordBytes, true), saved);
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 2);  // the record and "sub"

    // The real directory spelled with a trailing slash or "." is the directory itself.
    for (const std::string& spelling : {real.string() + "/", real.string() + "/./"}) {
        SCOPED_TRACE(spelling);
        // Without a link, the same trailing-slash and "." spellings are accepted. Such spellings
        // are therefore not refused in themselves; only a link behind them is.
        EXPECT_EQ(failureOf([&] { PrivateFiles::check(spelling, S_IFDIR, true); }), std::nullopt);
        EXPECT_EQ(PrivateFiles::record(spelling).value().encoded(), saved);
    }
    // Revoking through "/." empties the real record in place, leaving a zero-byte file.
    PrivateFiles::revokeRecord(real.string() + "/.");
    EXPECT_EQ(fs::file_size(real / PrivateFiles::recordFileName), 0u);
}

// temp/file is a regular file, so creating temp/file/sub fails in the platform call. That error
// surfaces as std::system_error, not as a BridgeError with a BridgeFailure.
TEST_F(PrivateFilesTest, ParentThatCannotBeCreatedFailsWithThePlatformError) {
    testing::writeFile(temp.path() / "file", "x");
    fs::path below = temp.path() / "file" / "sub" / "ClaudeBridge";
    EXPECT_THROW(PrivateFiles::prepareDirectory(below), std::system_error);
}

// The second revoke shows that revoking an already empty record succeeds. The file stays present
// at size zero, which record reads as no record.
TEST_F(PrivateFilesTest, RevokeEmptiesTheFileInPlace) {
    PrivateFiles::write(enabledRecord(), directory);
    PrivateFiles::revokeRecord(directory);
    PrivateFiles::revokeRecord(directory);
    EXPECT_TRUE(fs::exists(recordFile()));
    EXPECT_EQ(fs::file_size(recordFile()), 0u);
    EXPECT_EQ(PrivateFiles::record(directory), std::nullopt);

    // Writing after a revoke gives a readable record again.
    PrivateFiles::write(enabledRecord(), directory);
    EXPECT_TRUE(PrivateFiles::record(directory).has_value());

    // With the record removed but the directory intact, revoking has nothing to empty and
    // succeeds. This differs from the missing-directory case, which is refused.
    fs::remove(recordFile());
    EXPECT_EQ(revokeFailure(), std::nullopt);
}

TEST_F(PrivateFilesTest, CheckComparesTypeOwnerAndMode) {
    makeDirectory();
    fs::path socketPath = directory / PrivateFiles::socketFileName;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path minus one bytes are copied into the zeroed address, so the path
    // stays terminated.
    socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the socket file at socketPath. The UniqueFd closes the descriptor at the end
    // of the test, which the descriptor count in TearDown relies on.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket's initial mode depends on the umask, so it is set to the private 0600 explicitly.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);
    testing::writeFile(directory / "open", "", 0644);

    struct Case {
        fs::path path;
        std::uint16_t type;
        bool privateOnly;
        bool passes;
    };
    // With privateOnly false, only owner and mode are relaxed: a 0644 file passes as S_IFREG, but
    // a wrong type or a missing entry still fails.
    const Case cases[] = {
        {directory, S_IFDIR, true, true},
        {socketPath, S_IFSOCK, true, true},
        {socketPath, S_IFREG, false, false},
        {directory / "open", S_IFREG, false, true},
        {directory / "open", S_IFREG, true, false},
        {directory / "missing", S_IFSOCK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.type));
        EXPECT_EQ(failureOf([&] { PrivateFiles::check(c.path, c.type, c.privateOnly); }),
                  c.passes ? std::nullopt : std::optional(BridgeFailure::unsafeConfiguration));
    }
}

// A refusal names the entry, the check it fails and what it must be, for
// the operator; the failure itself is the one it always was.
TEST_F(PrivateFilesTest, RefusalsSayWhichEntryFailsWhichCheck) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> operation;
        BridgeFailure failure;
        std::string detail;
    };
    // The expected details embed the numeric uid of the running user, so they are built at run
    // time.
    const std::string uid = std::to_string(::getuid());
    const std::string mustBe = "; it must have mode ";
    const std::string ofTheUser = " and belong to the current user (uid " + uid + ")";
    const fs::path file = recordFile();
    // owner_all with group_all gives mode 0770, the mode named in the first two details.
    const auto openDirectory = [&] {
        makeDirectory();
        fs::permissions(directory, fs::perms::owner_all | fs::perms::group_all);
    };
    const auto read = [&] { PrivateFiles::record(directory); };
    const auto write = [&] { PrivateFiles::write(enabledRecord(), directory); };
    const auto revoke = [&] { PrivateFiles::revokeRecord(directory); };
    // A record open to others gives readError on read but unsafeConfiguration on revoke, while the
    // detail text is the same for both.
    const Case cases[] = {
        {"directory open to the group, read", openDirectory, read, BridgeFailure::unsafeConfiguration,
         directory.string() + " has mode 0770 and owner uid " + uid + mustBe + "0700" + ofTheUser},
        {"directory open to the group, written", openDirectory, write, BridgeFailure::unsafeConfiguration,
         directory.string() + " has mode 0770 and owner uid " + uid + mustBe + "0700" + ofTheUser},
        {"record open to others", [&] { putRecordText("{}", 0644); }, read, BridgeFailure::readError,
         file.string() + " has mode 0644 and owner uid " + uid + mustBe + "0600" + ofTheUser},
        {"record open to others, emptied", [&] { putRecordText("{}", 0644); }, revoke,
         BridgeFailure::unsafeConfiguration,
         file.string() + " has mode 0644 and owner uid " + uid + mustBe + "0600" + ofTheUser},
        {"record that is a directory",
         [&] {
             makeDirectory();
             fs::create_directory(file);
         },
         read, BridgeFailure::readError, file.string() + " is a directory, not a regular file"},
        {"record with a second link",
         [&] {
             putRecordText("{}");
             fs::create_hard_link(file, directory / "second");
         },
         revoke, BridgeFailure::unsafeConfiguration, file.string() + " has 2 hard links; it must have one"},
        {"record without a valid credential", [&] { putRecordText(enabledRecord("abc").encoded()); }, read,
         BridgeFailure::unsafeConfiguration,
         file.string() + " is enabled without a valid credential (64 hexadecimal digits)"},
        {"socket that is a regular file",
         [&] { putRecordText("{}"); },
         [&] { PrivateFiles::check(file, S_IFSOCK, true); }, BridgeFailure::unsafeConfiguration,
         file.string() + " is a regular file, not a socket"},
        {"directory named through \"..\"", [] {}, [&] { PrivateFiles::write(enabledRecord(), directory / ".."); },
         BridgeFailure::unsafeConfiguration, (directory / "..").string() + " ends in \"..\" and names no entry of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the directory gives each case a clean start. The ".." case arranges nothing and
        // needs no directory at all.
        fs::remove_all(directory);
        c.arrange();
        try {
            c.operation();
            ADD_FAILURE() << "no failure";
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.failure(), c.failure);
            EXPECT_EQ(error.detail(), c.detail);
            // what() gives the raw failure name and not the detail, so path and uid text stay out
            // of the generic message.
            EXPECT_STREQ(error.what(), rawValue(c.failure).data());
        }
    }
}

// With privateOnly false, a 0644 file can be read, but the byte limit still applies: 3 bytes fit a
// limit of 3 and not of 2. A missing file or a missing parent gives nullopt rather than a failure.
TEST_F(PrivateFilesTest, ReadWithoutPrivacyAcceptsSharedFilesButNotMissingOnes) {
    makeDirectory();
    testing::writeFile(directory / "shared", "abc", 0644);
    EXPECT_EQ(PrivateFiles::read(directory / "shared", 3, false), "abc");
    EXPECT_EQ(failureOf([&] { PrivateFiles::read(directory / "shared", 2, false); }), BridgeFailure::readError);
    EXPECT_EQ(PrivateFiles::read(directory / "missing", 3, false), std::nullopt);
    EXPECT_EQ(PrivateFiles::read(temp.path() / "no" / "such", 3, false), std::nullopt);
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnvironment {
public:
    // The old value is copied into old_ because the pointer from getenv may not stay valid after
    // the setenv or unsetenv that follows. A null value unsets the variable.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts back the old value, or unsets the variable if it was unset before.
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // Copying is deleted so that two destructors cannot both restore the same variable.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Keeps the caller's pointer, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(PrivateFilesTest, DefaultDirectoryFollowsTheDataFolder) {
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
        ScopedEnvironment home("HOME", "/home/someone");
        // An absolute XDG_DATA_HOME is used as the base, with Brelm/ClaudeBridge appended.
        EXPECT_EQ(PrivateFiles::defaultDirectory(), fs::path("/data/home/Brelm/ClaudeBridge"));
    }
    {
        // A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead.
        ScopedEnvironment data("XDG_DATA_HOME", "relative/data");
        ScopedEnvironment home("HOME", "/home/someone");
        EXPECT_EQ(PrivateFiles::defaultDirectory(), fs::path("/home/someone/.local/share/Brelm/ClaudeBridge"));
    }
    {
        // With both variables unset, the result is still an absolute path ending in ClaudeBridge.
        ScopedEnvironment data("XDG_DATA_HOME", nullptr);
        ScopedEnvironment home("HOME", nullptr);
        fs::path fallback = PrivateFiles::defaultDirectory();
        EXPECT_TRUE(fallback.is_absolute()) << fallback;
        EXPECT_EQ(fallback.filename(), "ClaudeBridge");
    }
}

}  // namespace
}  // namespace brelm

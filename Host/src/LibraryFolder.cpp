/*
 * Loads library.json into immutable snapshots and serves them from a cache keyed by the file's
 * stat identity. snapshot() compares the current identity of library.json with the cached one and
 * calls reload() only when they differ or nothing is cached yet. reload() reads at most
 * maxLibraryBytes, parses through parseLibraryFile, which puts the file's path before any error,
 * and records the identity of the same read. The .moving marker is looked at on every call, and a
 * differing flag is put into a new snapshot, so snapshots already handed out never change. mutex_
 * guards cached_ and cachedIdentity_ together.
 */
#include "LibraryFolder.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "brelm/BoundedFile.hpp"
#include "brelm/JSON.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::host {

namespace {

// A member that must be present. A missing key throws JSONReadError naming only the key;
// parseLibraryFile later puts the file's path in front of it.
const JSON& requiredMember(const JSONObject& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) throw JSONReadError("missing key \"" + std::string(key) + "\"");
    return found->second;
}

// A key that is present but holds another type, such as "items": {}, throws instead of giving an
// empty list.
const JSONArray& requiredArray(const JSONObject& object, std::string_view key) {
    const JSONArray* array = requiredMember(object, key).array();
    if (array == nullptr) throw JSONReadError("\"" + std::string(key) + "\" is not an array");
    return *array;
}

// The stated generation, or the digest of the file so that any edit of it
// invalidates the cursors issued before.
std::string generation(const JSONObject& library, std::string_view bytes) {
    // An absent or null "generation" falls back to the fingerprint of the whole byte text,
    // whitespace included. A number or any other non-string value is an error, not a fallback.
    const auto found = library.find("generation");
    if (found == library.end() || found->second.isNull()) return BridgeProtocol::fingerprint(bytes);
    const std::string* text = found->second.string();
    if (text == nullptr) throw JSONReadError("\"generation\" is not a string");
    return *text;
}

// The library that the bytes of `path` describe; what is wrong in them is
// said after the file's path, in an error of the same kind.
LibrarySnapshot parseLibraryFile(const std::filesystem::path& path, std::string_view bytes) {
    // Each handler throws a new exception of the type it caught, so callers can still tell a JSON
    // error from a bad argument. Any other exception type passes through without the path.
    const auto named = [&path](const std::exception& error) { return path.string() + ": " + error.what(); };
    try {
        return parseLibrary(bytes);
    } catch (const JSONReadError& error) {
        throw JSONReadError(named(error));
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(named(error));
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(named(error));
    }
}

}  // namespace

LibrarySnapshot parseLibrary(std::string_view bytes) {
    const JSON document = JSON::parse(bytes);
    const JSONObject* library = document.object();
    if (library == nullptr) throw JSONReadError("the document is not an object");

    const std::string* zone = requiredMember(*library, "timeZone").string();
    if (zone == nullptr) throw JSONReadError("\"timeZone\" is not a string");

    LibrarySnapshot snapshot;
    snapshot.timeZone = TimeZone(*zone);
    // Entries keep their array order. An entry whose fromJSON throws ends the whole parse, so a
    // partial snapshot is never returned.
    for (const JSON& item : requiredArray(*library, "items")) snapshot.items.push_back(BridgeItem::fromJSON(item));
    for (const JSON& project : requiredArray(*library, "projects")) {
        snapshot.projects.push_back(BridgeProject::fromJSON(project));
    }
    // The generation comes last, after every item and project has parsed.
    snapshot.generation = generation(*library, bytes);
    return snapshot;
}

LibraryFolder::LibraryFolder(std::filesystem::path root, LibraryLimits limits)
    : root_(std::move(root)), limits_(limits) {}

LibraryFolder::FileIdentity LibraryFolder::identityOf(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool LibraryFolder::isMoving() const {
    struct stat info {};
    // Only whether an entry exists counts, so a .moving of any type, a directory included, marks
    // the library. Since stat follows links, a dangling link does not mark it.
    return ::stat((root_ / ".moving").c_str(), &info) == 0;
}

SnapshotPtr LibraryFolder::snapshot() {
    // Read outside the lock, so the marker can change between this check and the return; the next
    // call sees the change.
    const bool moving = isMoving();
    std::lock_guard guard(mutex_);
    // The first call always reloads. A missing library.json gives nullopt, which differs from any
    // cached identity, so reload() runs and throws its read failure instead of serving the old
    // snapshot.
    if (!cachedIdentity_ || currentIdentity() != cachedIdentity_) reload();
    // Copy on change: callers may still hold the current snapshot, so a new object carries the
    // changed flag and the old one is left as it was.
    if (cached_->isMoving != moving) {
        auto changed = std::make_shared<LibrarySnapshot>(*cached_);
        changed->isMoving = moving;
        cached_ = std::move(changed);
    }
    return cached_;
}

std::optional<LibraryFolder::FileIdentity> LibraryFolder::currentIdentity() const {
    struct stat info {};
    if (::stat((root_ / "library.json").c_str(), &info) != 0) return std::nullopt;
    return identityOf(info);
}

void LibraryFolder::reload() {
    const std::filesystem::path path = root_ / "library.json";
    BoundedFile file = readBoundedFile(path, limits_.maxLibraryBytes);
    // Throwing here, before either member is assigned, leaves the cache exactly as it was.
    if (file.status != BoundedFile::Status::read) throw std::runtime_error(whyNotRead(path, file));
    // The identity of the bytes actually read, so that a replacement between
    // the test and the read is picked up by the next call.
    cached_ = std::make_shared<const LibrarySnapshot>(parseLibraryFile(path, file.bytes));
    // Set only after parsing succeeded. After a parse failure the stored identity stays the old
    // one, which differs from the file's, so the next call tries again.
    cachedIdentity_ = identityOf(file.info);
}

}  // namespace brelm::host

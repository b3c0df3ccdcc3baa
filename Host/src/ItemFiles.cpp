/*
 * Maps an item reference to its folder items/<kind>/<id> under the library root and reads that
 * item's metadata and text files within the limits given. Each path component is NFC-normalised,
 * then percent-escaped byte by byte. metadata throws for anything short of a parsed file, while
 * content turns every outcome into a SavedContent state.
 */
#include "ItemFiles.hpp"

#include <sys/stat.h>

#include <array>
#include <stdexcept>

#include "brelm/BoundedFile.hpp"
#include "brelm/Text.hpp"

namespace brelm::host {

namespace {

// ASCII letters, digits, underscore and hyphen pass unchanged; every other byte is escaped.
bool isPlain(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

// Only these names ever reach the file system, whatever kind is asked for.
constexpr std::array<std::string_view, 3> textKinds{"summary", "transcript", "notes"};

bool isTextKind(std::string_view kind) {
    for (std::string_view known : textKinds) {
        if (kind == known) return true;
    }
    return false;
}

bool fileExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// Dots and slashes are always escaped, so ".." becomes "%2E%2E" and no component can climb out or
// split; "é" (bytes C3 A9) becomes "%C3%A9".
std::string escapePathComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isPlain(byte)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0F];
        }
    }
    return escaped;
}

ItemFiles::ItemFiles(std::filesystem::path libraryRoot, LibraryLimits limits)
    : root_(std::move(libraryRoot)), limits_(limits) {}

std::optional<std::filesystem::path> ItemFiles::folder(const ItemRef& ref) const {
    // An empty kind or id would make the path name a parent folder, so there is no folder.
    if (ref.kind.empty() || ref.id.empty()) return std::nullopt;
    return root_ / "items" / escapePathComponent(text::nfc(ref.kind)) / escapePathComponent(text::nfc(ref.id));
}

JSON ItemFiles::metadata(const ItemRef& ref) const {
    const auto itemFolder = folder(ref);
    if (!itemFolder) throw std::runtime_error("a recording without kind or id has no metadata");
    const std::filesystem::path path = *itemFolder / "metadata.json";
    const BoundedFile file = readBoundedFile(path, limits_.maxMetadataBytes);
    // Any status but read, including a missing file, throws with the reason whyNotRead gives.
    if (file.status != BoundedFile::Status::read) throw std::runtime_error(whyNotRead(path, file));
    try {
        return JSON::parse(file.bytes);
    } catch (const JSONReadError& error) {
        // The parse error is rethrown with the file's path in front.
        throw JSONReadError(path.string() + ": " + error.what());
    }
}

SavedContent ItemFiles::content(const ItemRef& ref, std::string_view kind) const {
    const auto itemFolder = folder(ref);
    // An unknown kind answers absent, like a missing file, so only the three known names ever
    // become file names.
    if (!itemFolder || !isTextKind(kind)) return SavedContent::absent();
    const std::string name(kind);
    BoundedFile file = readBoundedFile(*itemFolder / (name + ".txt"), limits_.maxTextBytes);
    switch (file.status) {
        case BoundedFile::Status::read:
            // Bytes that are not valid UTF-8 count as a read error, not as content.
            if (!text::isValidUTF8(file.bytes)) return SavedContent::readError();
            return SavedContent::available(std::move(file.bytes));
        case BoundedFile::Status::missing:
            // A missing text file with a .processing file beside it means processing; stat follows
            // links, and any kind of file counts.
            if (fileExists(*itemFolder / (name + ".processing"))) return SavedContent::processing();
            return SavedContent::absent();
        case BoundedFile::Status::tooLarge:
        case BoundedFile::Status::notRegular:
        // An oversized file, a directory, device or socket, and a failed read all answer
        // readError.
        case BoundedFile::Status::failed: break;
    }
    return SavedContent::readError();
}

}  // namespace brelm::host

// The reference host's per-item files. The input's first line is a
// recording's id (and a kind of content asked for), the rest the bytes of its
// metadata.json and transcript.txt. The item's folder is one escaped path
// component that unescapes to the id; a transcript within its bound is read
// exactly when it is valid UTF-8, and then byte for byte; metadata is read
// exactly when it is within its bound (whether its bytes are JSON is the JSON
// reader's to say, and its own harness's to test); a kind of content outside
// the three names no file.

#include <stdexcept>
#include <string>

#include <unicode/utf8.h>

#include "FuzzCheck.hpp"
#include "HostFolder.hpp"
#include "ItemFiles.hpp"
#include "brelm/Text.hpp"

namespace {

using namespace brelm;
using fuzz::check;

// Small bounds, so that the fuzzer reaches the too-large answers too.
constexpr host::LibraryLimits limits{.maxLibraryBytes = 1024, .maxMetadataBytes = 512, .maxTextBytes = 512};
const ItemRef fixtureRef{"call", "fixture"};

const std::filesystem::path& libraryRoot() {
    static const fuzz::TemporaryFolder folder;
    static const bool made = std::filesystem::create_directories(folder.path() / "items" / "call" / "fixture");
    (void)made;
    return folder.path();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text an escaped component stands for, or nothing when it is not one.
std::optional<std::string> unescaped(std::string_view component) {
    std::string text;
    for (std::size_t at = 0; at < component.size(); ++at) {
        const char c = component[at];
        if (c != '%') {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '_' || c == '-';
            if (!plain) return std::nullopt;
            text += c;
            continue;
        }
        if (at + 2 >= component.size()) return std::nullopt;
        const int high = hexValue(component[at + 1]), low = hexValue(component[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return text;
}

void checkFolder(const host::ItemFiles& files, const std::string& id) {
    const auto folder = files.folder(ItemRef{"call", id});
    check(folder.has_value() == !id.empty(), "only an empty id has no folder");
    if (!folder) return;
    check(folder->parent_path() == libraryRoot() / "items" / "call", "an item's folder is one level below its kind");
    const std::string component = folder->filename().string();
    check(component != "." && component != "..", "an item's folder is not a relative step");
    check(unescaped(component) == text::nfc(id), "an item's folder unescapes to its composed id");
}

void checkTranscript(const host::ItemFiles& files, std::string_view bytes) {
    const SavedContent transcript = files.content(fixtureRef, "transcript");
    const bool valid = fuzz::isValidUTF8(bytes);
    check(text::isValidUTF8(bytes) == valid, "UTF-8 validation is ICU's strict one");
    if (bytes.size() <= limits.maxTextBytes && valid) {
        check(transcript.state == SavedContent::State::available && transcript.text == bytes,
              "a valid transcript within its bound is read byte for byte");
    } else {
        check(transcript.state == SavedContent::State::readError, "any other transcript is a read error");
    }
}

void checkMetadata(const host::ItemFiles& files, std::string_view bytes) {
    const bool withinBound = bytes.size() <= limits.maxMetadataBytes;
    try {
        files.metadata(fixtureRef);
        check(withinBound, "metadata past its bound is not read");
    } catch (const JSONReadError&) {
        check(withinBound, "metadata past its bound is refused for its size, not its content");
    } catch (const std::runtime_error&) {
        check(!withinBound, "metadata within its bound is read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::textOf(data, size);
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string id(input.substr(0, lineEnd));
    const std::string_view bytes = input.substr(std::min(lineEnd + 1, input.size()));

    const host::ItemFiles files(libraryRoot(), limits);
    checkFolder(files, id);
    const bool knownKind = id == "summary" || id == "transcript" || id == "notes";
    if (!knownKind) {
        check(files.content(fixtureRef, id).state == SavedContent::State::absent, "an unknown kind names no file");
    }
    const std::filesystem::path itemFolder = libraryRoot() / "items" / "call" / "fixture";
    fuzz::writeFile(itemFolder / "transcript.txt", bytes);
    fuzz::writeFile(itemFolder / "metadata.json", bytes);
    checkTranscript(files, bytes);
    checkMetadata(files, bytes);
    return 0;
}

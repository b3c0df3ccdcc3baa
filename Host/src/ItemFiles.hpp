#pragma once

// The saved files of each recording: items/<kind>/<id>/ under the library
// folder, with metadata.json, summary.txt, transcript.txt and notes.txt. A
// text still being produced is marked by <name>.processing in place of
// <name>.txt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LibraryLimits.hpp"
#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"

namespace brelm::host {

// Percent-encodes every byte outside A-Z a-z 0-9 _ - (as %XX, upper-case hex),
// so an escaped text is one plain path component: no "/", no "." or "..".
std::string escapePathComponent(std::string_view text);

class ItemFiles {
public:
    explicit ItemFiles(std::filesystem::path libraryRoot, LibraryLimits limits = {});

    // items/<escaped kind>/<escaped id>, of the canonically composed kind and
    // id so that equal refs share one folder; nothing for an empty kind or id,
    // which would name the folder above.
    std::optional<std::filesystem::path> folder(const ItemRef& ref) const;

    // The content of metadata.json; throws when it is missing, too large or
    // not JSON, with a text that names the file and says why.
    JSON metadata(const ItemRef& ref) const;

    // "summary", "transcript" or "notes"; any other kind names no file and is
    // absent.
    SavedContent content(const ItemRef& ref, std::string_view kind) const;

private:
    std::filesystem::path root_;
    LibraryLimits limits_;
};

}  // namespace brelm::host

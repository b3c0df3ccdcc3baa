// The reference host's library.json, read through its library folder. What
// it accepts is the snapshot that parsing the same bytes gives; its generation
// is the stated one or the file's digest; every item writes directly exactly
// what its JSON value writes, and items and projects read back from their JSON
// equal themselves. Anything thrown but a refusal of the file is a finding.

#include <array>
#include <stdexcept>
#include <string>

#include "FuzzCheck.hpp"
#include "HostFolder.hpp"
#include "LibraryFolder.hpp"
#include "brelm/Protocol.hpp"

namespace {

using namespace brelm;
using fuzz::check;

const std::filesystem::path& libraryRoot() {
    static const fuzz::TemporaryFolder folder;
    return folder.path();
}

std::string statedGeneration(std::string_view bytes) {
    const JSON document = JSON::parse(bytes);
    const auto found = document.object()->find("generation");
    if (found == document.object()->end() || found->second.isNull()) return BridgeProtocol::fingerprint(bytes);
    return *found->second.string();
}

void checkItem(const BridgeItem& item) {
    const JSON value = item.toJSON();
    for (const bool sorted : {false, true}) {
        const JSONWriteOptions options{.sortedKeys = sorted, .escapeSlashes = !sorted};
        std::string direct = "[";
        item.writeTo(direct, options);
        std::string viaValue = "[";
        value.writeTo(viaValue, options);
        check(direct == viaValue, "an item writes directly what its JSON value writes");
    }
    check(BridgeItem::fromJSON(value).toJSON() == value, "an item read back from its JSON equals it");
}

void checkProject(const BridgeProject& project) {
    const BridgeProject back = BridgeProject::fromJSON(project.toJSON());
    check(text::equal(back.id, project.id) && text::equal(back.name, project.name),
          "a project read back keeps its id and name");
    check(back.parentID.has_value() == project.parentID.has_value() &&
              (!back.parentID || text::equal(*back.parentID, *project.parentID)),
          "a project read back keeps its parent");
    check(back.members == project.members, "a project read back keeps its members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::textOf(data, size);
    fuzz::writeFile(libraryRoot() / "library.json", bytes);
    host::LibraryFolder folder(libraryRoot());
    SnapshotPtr snapshot;
    try {
        snapshot = folder.snapshot();
    } catch (const JSONReadError&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;  // a time zone that the tz database does not know
    }
    const LibrarySnapshot parsed = host::parseLibrary(bytes);
    check(parsed.items.size() == snapshot->items.size() && parsed.projects.size() == snapshot->projects.size(),
          "the folder's snapshot is the file's");
    check(!snapshot->isMoving, "a library without a moving mark is not moving");
    check(snapshot->generation == statedGeneration(bytes), "the generation is the stated one or the digest");
    for (const BridgeItem& item : snapshot->items) checkItem(item);
    for (const BridgeProject& project : snapshot->projects) checkProject(project);
    return 0;
}

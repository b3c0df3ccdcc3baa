// The reference host's library.json, read through its library folder. What
// it accepts holds, in order, every item and project of the document with the
// texts the document states for them, read here from the plain JSON value
// rather than through the records' own readers; its generation is the stated
// one or the file's digest; every item writes directly exactly what its JSON
// value writes, and items and projects read back from their JSON equal
// themselves. Anything thrown but a refusal of the file is a finding.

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

// A member of an object that the snapshot's acceptance says is there.
const JSON& member(const JSON& object, std::string_view key) { return object.object()->find(key)->second; }

// Absent when the key is missing or null, as the records take it.
const JSON* stated(const JSON& object, std::string_view key) {
    const auto found = object.object()->find(key);
    return found == object.object()->end() || found->second.isNull() ? nullptr : &found->second;
}

bool sameText(const std::string& value, const JSON& statedText) { return value == *statedText.string(); }

std::string statedGeneration(const JSON& document, std::string_view bytes) {
    const JSON* generation = stated(document, "generation");
    return generation == nullptr ? BridgeProtocol::fingerprint(bytes) : *generation->string();
}

void checkAgainstDocument(const LibrarySnapshot& snapshot, const JSON& document) {
    const JSONArray& items = *member(document, "items").array();
    check(snapshot.items.size() == items.size(), "the snapshot holds every item of the file");
    for (std::size_t at = 0; at < items.size(); ++at) {
        const BridgeItem& item = snapshot.items[at];
        const JSON& source = items[at];
        const JSON& ref = member(source, "ref");
        check(sameText(item.ref.kind, member(ref, "kind")) && sameText(item.ref.id, member(ref, "id")) &&
                  sameText(item.title, member(source, "title")) && sameText(item.source, member(source, "source")) &&
                  sameText(item.status, member(source, "status")),
              "an item holds the texts that the file states for it, in the file's order");
        check(item.scheduledStart.has_value() == (stated(source, "scheduledStart") != nullptr) &&
                  item.scheduledEnd.has_value() == (stated(source, "scheduledEnd") != nullptr),
              "an item has a scheduled time exactly when the file states one");
    }

    const JSONArray& projects = *member(document, "projects").array();
    check(snapshot.projects.size() == projects.size(), "the snapshot holds every project of the file");
    for (std::size_t at = 0; at < projects.size(); ++at) {
        const BridgeProject& project = snapshot.projects[at];
        const JSON& source = projects[at];
        check(sameText(project.id, member(source, "id")) && sameText(project.name, member(source, "name")),
              "a project holds the id and name that the file states, in the file's order");
        const JSON* parent = stated(source, "parentID");
        check(project.parentID.has_value() == (parent != nullptr) && (!parent || sameText(*project.parentID, *parent)),
              "a project has the parent that the file states");
        decltype(project.members) listed;
        for (const JSON& ref : *member(source, "members").array()) {
            listed.insert(ItemRef{*member(ref, "kind").string(), *member(ref, "id").string()});
        }
        check(project.members == listed, "a project's members are the refs that the file lists");
    }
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
    const JSON document = JSON::parse(bytes);
    checkAgainstDocument(*snapshot, document);
    check(!snapshot->isMoving, "a library without a moving mark is not moving");
    check(snapshot->generation == statedGeneration(document, bytes), "the generation is the stated one or the digest");
    for (const BridgeItem& item : snapshot->items) checkItem(item);
    for (const BridgeProject& project : snapshot->projects) checkProject(project);
    return 0;
}

// What every read request passes before its method's own work: the checks of
// the request, the access scope and the request signature; then the dispatch.

#include "ReadExecute.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <utility>

#include "ReadInternals.hpp"
#include "ReadScopeView.hpp"

namespace brelm {

namespace {

// The keys each method accepts. checkRequest refuses any other key, so a new parameter must be
// listed here before its reader can ever see it.
constexpr std::string_view projectListingKeys[] = {"limit", "cursor"};
constexpr std::string_view itemListingKeys[] = {"source", "project_id", "include_descendants", "start", "end",
                                                "participant", "limit",      "cursor",              "query"};
constexpr std::string_view itemRetrievalKeys[] = {"kind", "id", "content", "page_size", "cursor"};

// Pairs a method name with its accepted keys. The span views one of the static arrays above, so it
// stays valid for the whole program.
struct ReadMethod {
    std::string_view name;
    std::span<const std::string_view> keys;
};

// "search_items" shares the listing keys; the "query" of the others is refused on its own.
constexpr ReadMethod readMethods[] = {
    {"list_projects", projectListingKeys},
    {"list_items", itemListingKeys},
    {"search_items", itemListingKeys},
    {"get_item", itemRetrievalKeys},
};

// Method names compare exactly: "List_Items" is no method.
const ReadMethod* readMethod(std::string_view name) {
    // A linear search over four entries. An unknown name yields null, which checkRequest turns
    // into invalidRequest.
    for (const ReadMethod& method : readMethods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

bool allowsKey(const ReadMethod& method, std::string_view key) {
    // Keys also compare exactly, so "Limit" is refused where "limit" is allowed.
    return std::find(method.keys.begin(), method.keys.end(), key) != method.keys.end();
}

// With allRecordings, every project in the snapshot is allowed. Otherwise the allowed set is the
// granted ids that still exist plus their descendants. Example: grant {"a","x"}, snapshot "a" and
// "b" (parent "a"), no "x": "x" drops out, the walk adds "b", and the result is {"a","b"}.
text::TextSet allowedProjects(const BridgeScope& scope, const LibrarySnapshot& snapshot) {
    text::TextSet existing;
    for (const BridgeProject& project : snapshot.projects) existing.insert(project.id);
    // In this mode the scope's projectIDs are never consulted.
    if (scope.allRecordings) return existing;
    // Granted projects that the library no longer holds drop out here.
    text::TextSet granted;
    for (const std::string& id : scope.projectIDs) {
        if (existing.contains(id)) granted.insert(id);
    }
    return ReadService::descendants(granted, std::span<const BridgeProject>(snapshot.projects));
}

// The pointers point into snapshot.projects and live only as long as it. The stable sort keeps
// snapshot order where projectOrder ties.
std::vector<const BridgeProject*> projectsIn(const text::TextSet& allowed, const LibrarySnapshot& snapshot) {
    std::vector<const BridgeProject*> projects;
    for (const BridgeProject& project : snapshot.projects) {
        if (allowed.contains(project.id)) projects.push_back(&project);
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const BridgeProject* a, const BridgeProject* b) { return read::projectOrder(*a, *b); });
    return projects;
}

// The first occurrence of a reference in snapshot order wins, in both modes.
// `admitted` receives each reference admitted, with its item's index in the snapshot.
std::vector<const BridgeItem*> itemsIn(const BridgeScope& scope, std::span<const BridgeProject* const> projects,
                                       const LibrarySnapshot& snapshot, read::RefPointerSet& admitted) {
    // Only the restricted mode needs members; with allRecordings every item is admitted and
    // members stays empty.
    read::RefPointerSet members;
    if (!scope.allRecordings) {
        std::size_t memberCount = 0;
        for (const BridgeProject* project : projects) memberCount += project->members.size();
        // The count includes references shared by several projects, so it may overshoot; that
        // costs only space.
        members.reserve(memberCount);
        for (const BridgeProject* project : projects) {
            for (const ItemRef& member : project->members) members.insert(&member);
        }
    }
    // Reserving for every item sizes the table at least twice that count, so the inserts below
    // never trigger a regrowth.
    admitted.reserve(snapshot.items.size());
    std::vector<const BridgeItem*> items;
    items.reserve(snapshot.items.size());
    for (std::size_t index = 0; index < snapshot.items.size(); ++index) {
        const BridgeItem& item = snapshot.items[index];
        // contains compares reference values, not addresses, so an item whose ref equals a member
        // of any accessible project passes.
        if (!scope.allRecordings && !members.contains(&item.ref)) continue;
        // insert returns false for a reference already admitted. The later item is then dropped,
        // and the stored index stays the first one.
        if (admitted.insert(&item.ref, index)) items.push_back(&item);
    }
    // Sorts by creation time, then kind, then id; items that tie keep snapshot order.
    std::stable_sort(items.begin(), items.end(),
                     [](const BridgeItem* a, const BridgeItem* b) { return read::itemOrder(*a, *b); });
    return items;
}

// Compact text hashed as it is produced: the whole view of a large library is
// never held at once, only about one buffer of it.
class SignatureText {
public:
    // The extra quarter leaves room for the entry that crosses the threshold before flushWhenFull
    // runs. An entry larger than that still grows the buffer.
    SignatureText() { buffer_.reserve(flushBytes + flushBytes / 4); }

    std::string& out() noexcept { return buffer_; }

    // The digest receives the buffer only in pieces of at least 64 KiB, apart from the final
    // remainder.
    void flushWhenFull() {
        if (buffer_.size() < flushBytes) return;
        digest_.update(buffer_);
        buffer_.clear();
    }

    std::string finish() {
        digest_.update(buffer_);
        return digest_.finish();
    }

private:
    static constexpr std::size_t flushBytes = 64 * 1024;
    BridgeProtocol::Fingerprinter digest_;
    std::string buffer_;
};

// With sorted keys, an object's text does not depend on how its keys are held, so equal values
// give equal bytes.
constexpr JSONWriteOptions signatureWriting{.sortedKeys = true};

// The request's parameters without "cursor", so that every page of one
// request has the same signature.
void writeParamsWithoutCursor(std::string& out, const JSONObject& params) {
    // Written by hand so "cursor" can be skipped without copying params. Example:
    // {"limit":5,"cursor":"c"} gives {"limit":5}.
    out += '{';
    bool first = true;
    for (const auto& [key, value] : params) {
        if (key == "cursor") continue;
        if (!first) out += ',';
        first = false;
        writeJSONString(out, key);
        out += ':';
        value.writeTo(out, signatureWriting);
    }
    out += '}';
}

void writeScope(std::string& out, const BridgeScope& scope) {
    // Sorting makes grants of the same ids in another order sign alike.
    std::vector<std::string_view> granted(scope.projectIDs.begin(), scope.projectIDs.end());
    std::stable_sort(granted.begin(), granted.end(), text::less);
    // Example: all false, notes true, projects {"b","a"} gives
    // {"all":false,"notes":true,"projects":["a","b"]}.
    out += scope.allRecordings ? "{\"all\":true" : "{\"all\":false";
    out += scope.allowNotes ? ",\"notes\":true" : ",\"notes\":false";
    out += ",\"projects\":[";
    for (std::size_t index = 0; index < granted.size(); ++index) {
        if (index > 0) out += ',';
        writeJSONString(out, granted[index]);
    }
    out += "]}";
}

// The checks before any work over the library, in their order.
void checkRequest(ReadService& service, std::string_view method, const JSONObject& params,
                  const LibrarySnapshot& snapshot, const ReadService::StopTest& cancelled) {
    // A cancelled request reports staleCursor before any other check.
    if (cancelled()) throw BridgeError{BridgeFailure::staleCursor};
    if (snapshot.isMoving) {
        // Whatever the library looked like before the move is gone for every cursor and retrieval.
        service.invalidateContinuations();
        throw BridgeError{BridgeFailure::moving};
    }
    const ReadMethod* known = readMethod(method);
    if (known == nullptr) throw BridgeError{BridgeFailure::invalidRequest};
    // Only a known method reaches this loop.
    for (const auto& parameter : params) {
        if (!allowsKey(*known, parameter.first)) throw BridgeError{BridgeFailure::invalidRequest};
    }
    // "query" is listed only in itemListingKeys, and list_items shares that list with
    // search_items. This check is what refuses it there; for list_projects and get_item, the loop
    // above already refused it.
    if (method != "search_items" && params.contains("query")) throw BridgeError{BridgeFailure::invalidRequest};
}

}  // namespace

namespace read {

void RefPointerSet::reserve(std::size_t count) {
    // At least 16 and twice the count, rounded up to a power of two so the mask in findSlot works.
    // Example: 20 gives 40, then 64. The table never shrinks.
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, count * 2));
    if (wanted <= slots_.size()) return;
    // Old slots move over with their stored hashes and positions, so nothing is hashed again.
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(wanted));
    for (const Slot& slot : old) {
        if (slot.ref != nullptr) slotFor(*slot.ref, slot.hash) = slot;
    }
}

const RefPointerSet::Slot* RefPointerSet::findSlot(const ItemRef& ref, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing that wraps through the mask. It ends because the table is kept at most half
    // full, so an empty slot always exists.
    for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
        const Slot& slot = slots_[index];
        // Texts are compared only when the hashes match.
        if (slot.ref == nullptr || (slot.hash == hash && *slot.ref == ref)) return &slot;
    }
}

RefPointerSet::Slot& RefPointerSet::slotFor(const ItemRef& ref, std::size_t hash) {
    // Shares the probe with findSlot and gives a writable slot.
    return const_cast<Slot&>(*findSlot(ref, hash));
}

bool RefPointerSet::insert(const ItemRef* ref, std::size_t position) {
    // Grows before inserting. With 16 slots, the 8th insert gives (7+1)*2=16, not above 16, so
    // there is no growth. The 9th gives 18, so reserve(9) makes bit_ceil(18)=32 slots.
    if ((size_ + 1) * 2 > slots_.size()) reserve(size_ + 1);
    const std::size_t hash = ItemRefHash{}(*ref);
    Slot& slot = slotFor(*ref, hash);
    // An equal reference is already held; its pointer and position stay as they are.
    if (slot.ref != nullptr) return false;
    slot = {hash, ref, position};
    ++size_;
    return true;
}

bool RefPointerSet::contains(const ItemRef* ref) const {
    return find(*ref).has_value();
}

std::optional<std::size_t> RefPointerSet::find(const ItemRef& ref) const {
    // An unreserved set has no slots, and the mask would wrap around, so an empty set answers
    // without probing.
    if (size_ == 0) return std::nullopt;
    const Slot& slot = *findSlot(ref, ItemRefHash{}(ref));
    if (slot.ref == nullptr) return std::nullopt;
    return slot.position;
}

// The order matters: the projects come from the allowed ids, and the items from those projects.
AccessScope accessScope(const BridgeScope& scope, const LibrarySnapshot& snapshot) {
    AccessScope access;
    access.allowedProjectIDs = allowedProjects(scope, snapshot);
    access.accessibleProjects = projectsIn(access.allowedProjectIDs, snapshot);
    access.accessibleItems = itemsIn(scope, access.accessibleProjects, snapshot, access.accessibleRefs);
    return access;
}

// The keys in byte order: items, projects.
std::string viewDigest(const AccessScope& access) {
    // Items before projects, matching the byte order of the sorted keys.
    SignatureText text;
    std::string& out = text.out();
    out += "{\"items\":[";
    for (std::size_t index = 0; index < access.accessibleItems.size(); ++index) {
        if (index > 0) out += ',';
        access.accessibleItems[index]->writeTo(out, signatureWriting);
        text.flushWhenFull();
    }
    out += "],\"projects\":[";
    for (std::size_t index = 0; index < access.accessibleProjects.size(); ++index) {
        if (index > 0) out += ',';
        writeProjectSignatureEntry(out, *access.accessibleProjects[index]);
        text.flushWhenFull();
    }
    out += "]}";
    return text.finish();
}

// The keys in byte order: generation, method, params, scope, view, zone.
std::string requestSignature(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             const LibrarySnapshot& snapshot, std::string_view viewDigest) {
    // The keys are written by hand in byte order, matching the sorted compact form. The view
    // enters only as its digest, so this text stays small for any library size.
    std::string out = "{\"generation\":";
    writeJSONString(out, snapshot.generation);
    out += ",\"method\":";
    writeJSONString(out, method);
    out += ",\"params\":";
    writeParamsWithoutCursor(out, params);
    out += ",\"scope\":";
    writeScope(out, scope);
    out += ",\"view\":";
    writeJSONString(out, viewDigest);
    out += ",\"zone\":";
    writeJSONString(out, snapshot.timeZone.identifier());
    out += '}';
    return BridgeProtocol::fingerprint(out);
}

std::string requestSignature(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             const LibrarySnapshot& snapshot, const AccessScope& access) {
    // Computes the whole view digest again on every call.
    return requestSignature(method, params, scope, snapshot, viewDigest(access));
}

}  // namespace read

namespace {

// The signature of the request and its method's answer over `view`.
JSON answer(ReadService& service, std::string_view method, const JSONObject& params, const BridgeScope& scope,
            const read::ScopeView& view, const ReadService::PreparedRetrieval* readers,
            const ReadService::StopTest& cancelled) {
    // The request only borrows these values, so the view must outlive the method's answer; both
    // callers hold it across the call.
    const LibrarySnapshot& snapshot = *view.snapshot();
    const read::RequestView request{
        method,
        params,
        scope,
        snapshot,
        readers,
        cancelled,
        view,
        view.access().allowedProjectIDs,
        view.access().accessibleProjects,
        view.access().accessibleItems,
        read::requestSignature(method, params, scope, snapshot, view.digest()),
    };
    // The method was checked already, so the rest are list_items and search_items.
    if (method == "list_projects") return read::listProjects(service, request);
    if (method == "get_item") return read::getItem(service, request);
    return read::listItems(service, request, method == "search_items");
}

}  // namespace

JSON ReadService::execute(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                          const SnapshotPtr& snapshot, const PreparedRetrieval* readers, const StopTest& cancelled) {
    // The checks come before the view is obtained, so a refused or moving request costs no scope
    // work.
    checkRequest(*this, method, params, *snapshot, cancelled);
    // The shared pointer keeps the view alive for the whole answer.
    const std::shared_ptr<const read::ScopeView> view = views_->view(snapshot, scope);
    return answer(*this, method, params, scope, *view, readers, cancelled);
}

JSON ReadService::execute(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                          const LibrarySnapshot& snapshot, const PreparedRetrieval* readers,
                          const StopTest& cancelled) {
    // The same checks, in the same order, as for a shared snapshot.
    checkRequest(*this, method, params, snapshot, cancelled);
    // Nobody vouches that a snapshot passed by reference stays as it is, so its
    // view serves this request alone; the pointer does not own the snapshot.
    const read::ScopeView view(SnapshotPtr(SnapshotPtr{}, &snapshot), scope);
    return answer(*this, method, params, scope, view, readers, cancelled);
}

}  // namespace brelm

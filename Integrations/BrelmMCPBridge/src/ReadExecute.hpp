#pragma once

// The steps of `ReadService::execute` that every read request passes: the
// access scope worked out from the stored scope and the snapshot, and the
// request signature that ties cursors to one request over one library view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/Text.hpp"

namespace brelm::read {

// A set of item references held by pointer into the snapshot, so that tens of
// thousands of items are looked up without copying their references. The
// references are compared as `ItemRef`s (canonical text). One open-addressed
// array holds them, with each one's hash: no allocation per reference, and a
// probe compares texts only on equal hashes. Each reference may carry a
// position, such as its place in a list of items.
class RefPointerSet {
public:
    void reserve(std::size_t count);
    // True when no equal reference was in the set yet; a reference already
    // held keeps its position.
    bool insert(const ItemRef* ref, std::size_t position = 0);
    bool contains(const ItemRef* ref) const;
    // The position of the held reference equal to `ref`.
    std::optional<std::size_t> find(const ItemRef& ref) const;

private:
    struct Slot {
        std::size_t hash = 0;
        const ItemRef* ref = nullptr;
        std::size_t position = 0;
    };
    // The slot holding a reference equal to `ref`, or the empty one where it would go.
    Slot& slotFor(const ItemRef& ref, std::size_t hash);
    const Slot* findSlot(const ItemRef& ref, std::size_t hash) const;

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t size_ = 0;
};

// What one request may see. The pointers point into the snapshot.
struct AccessScope {
    text::TextSet allowedProjectIDs;
    std::vector<const BridgeProject*> accessibleProjects;  // project order
    std::vector<const BridgeItem*> accessibleItems;        // item order, each ref once
    RefPointerSet accessibleRefs;  // the accessible items' references, each with its item's index in the snapshot
};

AccessScope accessScope(const BridgeScope& scope, const LibrarySnapshot& snapshot);

// What the request signature holds of the library beside its generation and
// zone: the fingerprint of the compact sorted-key text of {"items" (each
// accessible item), "projects" (each accessible project with its members)},
// produced and hashed piecewise without building the object. It depends on
// the snapshot and the scope only, so it is worked out once for both.
std::string viewDigest(const AccessScope& access);

// The fingerprint of the compact sorted-key text of {"generation", "zone",
// "method", "params" (without "cursor"), "scope", "view" (the view's digest)}:
// equal requests over equal views give equal signatures, and a change of
// either gives another.
std::string requestSignature(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             const LibrarySnapshot& snapshot, std::string_view viewDigest);
// The same over a view worked out for this request alone.
std::string requestSignature(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             const LibrarySnapshot& snapshot, const AccessScope& access);

}  // namespace brelm::read

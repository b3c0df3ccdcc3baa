#pragma once

// The steps of `ReadService::execute` that every read request passes: the
// access scope worked out from the stored scope and the snapshot, and the
// request signature that ties cursors to one request over one library view.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/Text.hpp"

namespace brelm::read {

// A set of item references held by pointer into the snapshot, so that tens of
// thousands of items are looked up without copying their references.
struct RefPointerHash {
    std::size_t operator()(const ItemRef* ref) const noexcept { return ItemRefHash{}(*ref); }
};
struct RefPointerEqual {
    bool operator()(const ItemRef* a, const ItemRef* b) const { return *a == *b; }
};
using RefPointerSet = std::unordered_set<const ItemRef*, RefPointerHash, RefPointerEqual>;

// What one request may see. The pointers point into the snapshot.
struct AccessScope {
    text::TextSet allowedProjectIDs;
    std::vector<const BridgeProject*> accessibleProjects;  // project order
    std::vector<const BridgeItem*> accessibleItems;        // item order, each ref once
};

AccessScope accessScope(const BridgeScope& scope, const LibrarySnapshot& snapshot);

// The fingerprint of the compact sorted-key text of {"generation", "zone",
// "method", "params" (without "cursor"), "scope", "items", "projects"},
// produced and hashed piecewise without building the object.
std::string requestSignature(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             const LibrarySnapshot& snapshot, const AccessScope& access);

}  // namespace brelm::read

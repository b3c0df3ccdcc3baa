#pragma once

// What the read service's executor and its methods share: the orderings, the
// small function objects of the executor, and the view of one request after
// the prologue.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/Text.hpp"

namespace brelm::read {

class ScopeView;

inline constexpr std::int64_t maxTextParameter = 512;
inline constexpr std::int64_t maxCursorParameter = 128;

// Orderings, always applied with a stable sort.
// createdAt, then ref.kind, then ref.id (text order); oldest first.
bool itemOrder(const BridgeItem& a, const BridgeItem& b);
// id in text order.
bool projectOrder(const BridgeProject& a, const BridgeProject& b);
// kind, then id, in text order.
bool memberOrder(const ItemRef& a, const ItemRef& b);

// {"id", "name", "parent" (id or null), "members" (sorted by memberOrder)}.
JSON projectSignatureEntry(const BridgeProject& project);
// The same, appended to `out` as compact sorted-key JSON without building it.
void writeProjectSignatureEntry(std::string& out, const BridgeProject& project);

// Start inclusive, end exclusive; either may be absent, and either may lie
// beyond the years that an item's Instant can reach.
struct CreationWindow {
    std::optional<WideInstant> start;
    std::optional<WideInstant> end;
    bool operator()(const BridgeItem& item) const;
};

// The texts of the elements that are JSON strings, in sequence order.
std::vector<std::string> stringValues(const JSONArray& elements);
std::vector<std::string> stringValues(const JSONObject& members);

// Trim the whitespace-and-newline set, then lowercase (root locale).
std::string foldParticipant(std::string_view name);
// True when some name, folded, equals `folded` as canonical text.
bool participantMatch(const std::vector<std::string>& names, std::string_view folded);

// The projects whose id is in `ids`, in sequence order.
std::vector<const BridgeProject*> projectIdFilter(std::span<const BridgeProject* const> projects,
                                                  const text::TextSet& ids);

// One request after the prologue: the access scope and the signature.
struct RequestView {
    std::string_view method;
    const JSONObject& params;
    const BridgeScope& scope;
    const LibrarySnapshot& snapshot;
    const ReadService::PreparedRetrieval* readers;  // null: the service's own readers
    const ReadService::StopTest& cancelled;

    // What the request sees of the library, shared with every request over
    // the same snapshot and scope.
    const ScopeView& view;
    const text::TextSet& allowedProjectIDs;
    const std::vector<const BridgeProject*>& accessibleProjects;  // project order
    const std::vector<const BridgeItem*>& accessibleItems;        // item order, each ref once
    std::string signature;                                        // 64 hex digits
};

// Calls `cancelled` first (staleCursor when true), then the request's metadata
// reader or the service's; the reader's error passes unchanged.
JSON metadataRead(const ReadService& service, const RequestView& request, const ItemRef& ref);
// `cancelled` true: read_error without calling the reader; else the request's
// content reader or the service's.
SavedContent contentRead(const ReadService& service, const RequestView& request, const ItemRef& ref,
                         std::string_view kind);
// The ids of the accessible projects whose members contain `ref`, in project order.
JSONArray projectsOf(const RequestView& request, const ItemRef& ref);

// The methods, after the prologue.
JSON listProjects(ReadService& service, const RequestView& request);
JSON listItems(ReadService& service, const RequestView& request, bool search);
JSON getItem(ReadService& service, const RequestView& request);

}  // namespace brelm::read

#pragma once

// What every request over one snapshot and one scope shares: the access scope
// in its orderings, the digest of that view for the request signature, and
// what the methods look up in it. A page then costs a page, not the library:
// the view is worked out on the first request and kept for the next ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ReadExecute.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/Time.hpp"

namespace brelm::read {

// The filters of "list_items" and "search_items" that select candidates from
// the accessible items, as read from the request.
struct CandidateFilter {
    std::optional<std::string> source;
    std::optional<std::string> projectID;
    bool withDescendants = true;
    std::optional<WideInstant> start;
    std::optional<WideInstant> end;

    // Exact equality of the parameters' texts: spellings that are equal only
    // as canonical text are kept apart, and give the same candidates.
    friend bool operator==(const CandidateFilter&, const CandidateFilter&) = default;
    bool selectsAll() const noexcept { return !source && !projectID && !start && !end; }
};

// The union of the members of `projects`, each reference once.
ItemRefSet membersOf(std::span<const BridgeProject* const> projects);

using Candidates = std::shared_ptr<const std::vector<const BridgeItem*>>;

// The counts of one project as "list_projects" reports them.
struct ProjectCounts {
    std::int64_t accessible = 0;  // accessible items filed in the project or below it
    std::int64_t direct = 0;      // accessible items filed in the project itself
};

// Immutable once built, apart from what it works out on demand; that part has
// its own lock, so a view may be used by several requests at once.
class ScopeView {
public:
    // Works out the access scope, its digest and each item's projects; the
    // rest waits until a method needs it. `snapshot` may be a pointer that
    // does not own its snapshot (a view that is not kept).
    ScopeView(SnapshotPtr snapshot, const BridgeScope& scope);

    ScopeView(const ScopeView&) = delete;
    ScopeView& operator=(const ScopeView&) = delete;

    const SnapshotPtr& snapshot() const noexcept { return snapshot_; }
    const BridgeScope& scope() const noexcept { return scope_; }
    const AccessScope& access() const noexcept { return access_; }
    // The fingerprint of the compact sorted-key text of {"items", "projects"}.
    const std::string& digest() const noexcept { return digest_; }

    // Whether this view answers for `snapshot` under `scope`: the same
    // snapshot object with the same generation, and an equal scope.
    bool serves(const SnapshotPtr& snapshot, const BridgeScope& scope) const;

    // The accessible item with a reference equal to `ref`, or null.
    const BridgeItem* accessibleItem(const ItemRef& ref) const;
    // The ids of the accessible projects whose members hold `ref`, the
    // reference of an accessible item, in project order.
    JSONArray projectsOf(const ItemRef& ref) const;

    // The counts of `project`, one of the accessible projects.
    ProjectCounts counts(const BridgeProject& project) const;
    // The accessible items that `filter` selects, in item order; `select`
    // works them out when this view has not kept them.
    Candidates candidates(const CandidateFilter& filter,
                          const std::function<std::vector<const BridgeItem*>()>& select) const;

private:
    // For each item of the snapshot, the accessible projects that hold it (as
    // places in the accessible projects): one walk over every member, instead
    // of a look into every project's members for each item of every page.
    struct ProjectsByItem {
        std::vector<std::uint32_t> first;     // per snapshot item, and one more at the end
        std::vector<std::uint32_t> projects;  // places in the accessible projects, ascending per item
    };
    ProjectsByItem indexProjects() const;

    static constexpr std::size_t keptFilters = 4;

    SnapshotPtr snapshot_;
    std::string generation_;
    BridgeScope scope_;
    AccessScope access_;
    std::string digest_;
    ProjectsByItem projectsByItem_;

    mutable std::mutex memoLock_;  // guards counts_ and filtered_
    mutable std::unordered_map<const BridgeProject*, ProjectCounts> counts_;
    mutable std::vector<std::pair<CandidateFilter, Candidates>> filtered_;  // most recent last
};

// The views of the latest snapshot under the latest few scopes. Retrievals run
// one at a time on the read service's queue, but the cache takes its own lock
// so that direct callers of `execute` on other threads stay safe.
class ScopeViewCache {
public:
    // The kept view of `snapshot` under `scope`, or a new one, kept in place of
    // the least recently used. A view of another snapshot is dropped then: a
    // kept view holds its snapshot, and no more than one library stays alive
    // for the cache's sake.
    std::shared_ptr<const ScopeView> view(const SnapshotPtr& snapshot, const BridgeScope& scope);

private:
    static constexpr std::size_t keptViews = 4;

    std::mutex lock_;  // guards views_; a view is built outside it
    std::vector<std::shared_ptr<const ScopeView>> views_;  // most recently used last
};

}  // namespace brelm::read

// The view of one snapshot under one scope, and the few views the read
// service keeps between requests.

#include "ReadScopeView.hpp"

#include <algorithm>
#include <utility>

#include "ReadInternals.hpp"

namespace brelm::read {

// A set, so a reference that several projects share is counted once.
ItemRefSet membersOf(std::span<const BridgeProject* const> projects) {
    ItemRefSet members;
    for (const BridgeProject* project : projects) members.insert(project->members.begin(), project->members.end());
    return members;
}

namespace {

std::int64_t countAccessible(const ItemRefSet& refs, const RefPointerSet& accessible) {
    return std::count_if(refs.begin(), refs.end(), [&](const ItemRef& ref) { return accessible.contains(&ref); });
}

}  // namespace

// Each initializer reads those before it (access_ needs snapshot_, digest_ and projectsByItem_
// need access_), so the members must stay declared in this order.
ScopeView::ScopeView(SnapshotPtr snapshot, const BridgeScope& scope)
    : snapshot_(std::move(snapshot)),
      generation_(snapshot_->generation),
      scope_(scope),
      access_(accessScope(scope, *snapshot_)),
      digest_(viewDigest(access_)),
      projectsByItem_(indexProjects()) {}

// Besides the same snapshot object and an equal scope, the generation recorded at construction
// must still match the snapshot's own.
bool ScopeView::serves(const SnapshotPtr& snapshot, const BridgeScope& scope) const {
    return snapshot == snapshot_ && snapshot->generation == generation_ && scope == scope_;
}

const BridgeItem* ScopeView::accessibleItem(const ItemRef& ref) const {
    const std::optional<std::size_t> index = access_.accessibleRefs.find(ref);
    return index ? &snapshot_->items[*index] : nullptr;
}

// Builds a compressed index: first[i] to first[i + 1] bounds item i's places in projects.
ScopeView::ProjectsByItem ScopeView::indexProjects() const {
    std::size_t memberCount = 0;
    for (const BridgeProject* project : access_.accessibleProjects) memberCount += project->members.size();
    // Each (item, project) pair of an accessible member, projects ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held;
    held.reserve(memberCount);
    for (std::size_t place = 0; place < access_.accessibleProjects.size(); ++place) {
        for (const ItemRef& member : access_.accessibleProjects[place]->members) {
            if (const std::optional<std::size_t> item = access_.accessibleRefs.find(member)) {
                held.emplace_back(static_cast<std::uint32_t>(*item), static_cast<std::uint32_t>(place));
            }
        }
    }
    // A counting sort by item keeps each item's projects in ascending order.
    ProjectsByItem index;
    // Counts go one slot ahead, then prefix sums turn them into starts: for three items and pairs
    // (2,0), (0,1), (2,1), first becomes [0,1,1,3] and projects [1,0,1].
    index.first.assign(snapshot_->items.size() + 1, 0);
    for (const auto& [item, place] : held) ++index.first[item + 1];
    for (std::size_t item = 1; item < index.first.size(); ++item) index.first[item] += index.first[item - 1];
    index.projects.resize(held.size());
    std::vector<std::uint32_t> next(index.first.begin(), index.first.end() - 1);
    // Pairs are placed in the order they were gathered, and places were gathered ascending, so
    // each item's run stays ascending.
    for (const auto& [item, place] : held) index.projects[next[item]++] = place;
    return index;
}

JSONArray ScopeView::projectsOf(const ItemRef& ref) const {
    JSONArray ids;
    const std::optional<std::size_t> item = access_.accessibleRefs.find(ref);
    if (!item) return ids;
    const ProjectsByItem& index = projectsByItem_;
    for (std::uint32_t at = index.first[*item]; at < index.first[*item + 1]; ++at) {
        // Two members of one project that are the same reference name it once.
        const std::uint32_t place = index.projects[at];
        // Ascending order puts a project's repeated places side by side, so comparing with the
        // previous slot suffices.
        if (at > index.first[*item] && index.projects[at - 1] == place) continue;
        ids.emplace_back(access_.accessibleProjects[place]->id);
    }
    return ids;
}

// The lock is released while counting, so two requests may count the same project; both store the
// same result.
ProjectCounts ScopeView::counts(const BridgeProject& project) const {
    {
        std::lock_guard guard(memoLock_);
        if (const auto found = counts_.find(&project); found != counts_.end()) return found->second;
    }
    const RefPointerSet& accessible = access_.accessibleRefs;
    const text::TextSet subtree = ReadService::descendants(text::TextSet{project.id}, access_.accessibleProjects);
    const ItemRefSet subtreeMembers = membersOf(projectIdFilter(access_.accessibleProjects, subtree));
    // Accessible counts the accessible members of the project's whole accessible subtree, direct
    // only its own members.
    const ProjectCounts counted{countAccessible(subtreeMembers, accessible),
                                countAccessible(project.members, accessible)};
    std::lock_guard guard(memoLock_);
    counts_.insert_or_assign(&project, counted);
    return counted;
}

Candidates ScopeView::candidates(const CandidateFilter& filter,
                                 const std::function<std::vector<const BridgeItem*>()>& select) const {
    // Shares the view's own list, which lives as long as the view.
    if (filter.selectsAll()) return Candidates(Candidates{}, &access_.accessibleItems);
    {
        std::lock_guard guard(memoLock_);
        const auto found = std::find_if(filtered_.begin(), filtered_.end(),
                                        [&](const auto& kept) { return kept.first == filter; });
        // A hit moves to the back, so the front is always the least recently used filter and the
        // first one evicted.
        if (found != filtered_.end()) {
            std::rotate(found, found + 1, filtered_.end());
            return filtered_.back().second;
        }
    }
    // The selection runs without the lock, so a slow selection does not hold back other requests
    // on this view.
    auto selected = std::make_shared<const std::vector<const BridgeItem*>>(select());
    std::lock_guard guard(memoLock_);
    if (filtered_.size() >= keptFilters) filtered_.erase(filtered_.begin());
    filtered_.emplace_back(filter, selected);
    return selected;
}

// Views are kept most recently used last, like the filters of one view.
std::shared_ptr<const ScopeView> ScopeViewCache::view(const SnapshotPtr& snapshot, const BridgeScope& scope) {
    {
        std::lock_guard guard(lock_);
        const auto found = std::find_if(views_.begin(), views_.end(),
                                        [&](const auto& kept) { return kept->serves(snapshot, scope); });
        if (found != views_.end()) {
            std::rotate(found, found + 1, views_.end());
            return views_.back();
        }
    }
    auto built = std::make_shared<const ScopeView>(snapshot, scope);
    std::lock_guard guard(lock_);
    // A newly built view drops every kept view of a different snapshot before the size limit is
    // applied.
    std::erase_if(views_, [&](const auto& kept) { return kept->snapshot() != snapshot; });
    if (views_.size() >= keptViews) views_.erase(views_.begin());
    views_.push_back(built);
    return built;
}

}  // namespace brelm::read

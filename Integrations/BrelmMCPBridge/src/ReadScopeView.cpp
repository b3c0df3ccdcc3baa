// The view of one snapshot under one scope, and the few views the read
// service keeps between requests.

#include "ReadScopeView.hpp"

#include <algorithm>
#include <utility>

#include "ReadInternals.hpp"

namespace brelm::read {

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

ScopeView::ScopeView(SnapshotPtr snapshot, const BridgeScope& scope)
    : snapshot_(std::move(snapshot)),
      generation_(snapshot_->generation),
      scope_(scope),
      access_(accessScope(scope, *snapshot_)),
      digest_(viewDigest(access_)) {}

bool ScopeView::serves(const SnapshotPtr& snapshot, const BridgeScope& scope) const {
    return snapshot == snapshot_ && snapshot->generation == generation_ && scope == scope_;
}

const RefPointerSet& ScopeView::accessibleRefs() const {
    // The references point into the snapshot, which lives as long as the view.
    std::call_once(refsBuilt_, [this] {
        refs_.reserve(access_.accessibleItems.size());
        for (std::size_t index = 0; index < access_.accessibleItems.size(); ++index) {
            refs_.insert(&access_.accessibleItems[index]->ref, index);
        }
    });
    return refs_;
}

const BridgeItem* ScopeView::accessibleItem(const ItemRef& ref) const {
    const std::optional<std::size_t> index = accessibleRefs().find(ref);
    return index ? access_.accessibleItems[*index] : nullptr;
}

ProjectCounts ScopeView::counts(const BridgeProject& project) const {
    {
        std::lock_guard guard(memoLock_);
        if (const auto found = counts_.find(&project); found != counts_.end()) return found->second;
    }
    const RefPointerSet& accessible = accessibleRefs();
    const text::TextSet subtree = ReadService::descendants(text::TextSet{project.id}, access_.accessibleProjects);
    const ItemRefSet subtreeMembers = membersOf(projectIdFilter(access_.accessibleProjects, subtree));
    const ProjectCounts counted{countAccessible(subtreeMembers, accessible), countAccessible(project.members, accessible)};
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
        if (found != filtered_.end()) {
            std::rotate(found, found + 1, filtered_.end());
            return filtered_.back().second;
        }
    }
    auto selected = std::make_shared<const std::vector<const BridgeItem*>>(select());
    std::lock_guard guard(memoLock_);
    if (filtered_.size() >= keptFilters) filtered_.erase(filtered_.begin());
    filtered_.emplace_back(filter, selected);
    return selected;
}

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
    std::erase_if(views_, [&](const auto& kept) { return kept->snapshot() != snapshot; });
    if (views_.size() >= keptViews) views_.erase(views_.begin());
    views_.push_back(built);
    return built;
}

}  // namespace brelm::read

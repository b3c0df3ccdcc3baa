#pragma once

// A generated library for the paging benchmarks: recordings spread over 50
// projects (ten roots with four children each), every tenth recording in no
// project, created in index order so that the first pages are the first
// indices.

#include <chrono>
#include <string>
#include <string_view>

#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"

namespace brelm::bench {

inline constexpr int pagingProjects = 50;
inline constexpr int pagingRoots = 10;
inline constexpr int pageLimit = 50;
// The recordings whose files the host benchmarks write: every candidate of
// the first two pages.
inline constexpr int filedRecordings = 2 * pageLimit;

inline ItemRef pagingRef(int index) { return {index % 3 ? "call" : "imported", "recording-" + std::to_string(index)}; }

// The recording that "get_item" asks for: one in the middle of the library.
inline int retrievedIndex(int itemCount) { return itemCount / 2 + 1; }

inline LibrarySnapshot pagingLibrary(int itemCount) {
    LibrarySnapshot library;
    library.generation = "paging-" + std::to_string(itemCount);
    for (int index = 0; index < pagingProjects; ++index) {
        BridgeProject project;
        project.id = "project-" + std::to_string(index);
        project.name = "Project number " + std::to_string(index);
        if (index >= pagingRoots) project.parentID = "project-" + std::to_string(index % pagingRoots);
        library.projects.push_back(std::move(project));
    }
    const Instant origin = Instant{} + std::chrono::hours(24 * 365 * 55);
    for (int index = 0; index < itemCount; ++index) {
        BridgeItem item;
        item.ref = pagingRef(index);
        item.title = "Weekly planning meeting with the team, part " + std::to_string(index);
        item.createdAt = origin + std::chrono::seconds(index);
        item.source = index % 3 ? "call" : "file";
        item.status = "ready";
        if (index % 10 != 0) library.projects[index % pagingProjects].members.insert(item.ref);
        library.items.push_back(std::move(item));
    }
    return library;
}

// The four requests the paging benchmarks measure; a next page is the first
// page's request continued with its cursor.
enum class Request { firstPage, nextPage, search, projects, item };

struct PagedRequest {
    std::string_view method;
    JSONObject params;
};

inline PagedRequest pagedRequest(Request request, int itemCount) {
    const JSON limit(pageLimit);
    switch (request) {
        case Request::firstPage:
        case Request::nextPage: return {"list_items", {{"limit", limit}}};
        case Request::search: return {"search_items", {{"limit", limit}, {"query", JSON("planning")}}};
        case Request::projects: return {"list_projects", {{"limit", limit}}};
        case Request::item: break;
    }
    const ItemRef ref = pagingRef(retrievedIndex(itemCount));
    return {"get_item", {{"kind", JSON(ref.kind)}, {"id", JSON(ref.id)}}};
}

}  // namespace brelm::bench

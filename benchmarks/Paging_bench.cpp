// What one page costs through ReadService::execute as the library grows:
// "list_items" (first page and the next with its cursor), "search_items",
// "list_projects" and "get_item", pages of 50, all recordings in scope. The
// first request runs on a service that has seen nothing yet; the repeated one
// on a service that has already answered twice over the same snapshot and
// scope.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "SyntheticLibrary.hpp"
#include "brelm/ReadService.hpp"

namespace brelm {
namespace {

using bench::pageLimit;

SnapshotPtr sharedLibrary(int itemCount) {
    static std::map<int, SnapshotPtr> built;
    auto found = built.find(itemCount);
    if (found == built.end()) {
        auto snapshot = std::make_shared<const LibrarySnapshot>(bench::pagingLibrary(itemCount));
        found = built.emplace(itemCount, std::move(snapshot)).first;
    }
    return found->second;
}

std::shared_ptr<ReadService> pagingService() {
    return ReadService::create(
        [](const ItemRef&) { return JSON(JSONObject{{"attendees", JSON(JSONArray{JSON("Maya Chen")})}}); },
        [](const ItemRef&, std::string_view) { return SavedContent::available("We agreed on the planning."); },
        [](std::string_view text, std::string_view query) { return text.find(query) != std::string_view::npos; });
}

using bench::pagedRequest;
using bench::PagedRequest;
using bench::Request;

JSON run(ReadService& service, const PagedRequest& request, const SnapshotPtr& snapshot) {
    static const BridgeScope everything{.allRecordings = true, .projectIDs = {}, .allowNotes = false};
    static const ReadService::StopTest never = [] { return false; };
    return service.execute(request.method, request.params, everything, snapshot, nullptr, never);
}

// The next page asks with the cursor of the first.
PagedRequest withCursor(Request request, PagedRequest paged, ReadService& service, const SnapshotPtr& snapshot) {
    if (request != Request::nextPage) return paged;
    const JSON first = run(service, paged, snapshot);
    paged.params["cursor"] = first.object()->at("coverage").object()->at("next_cursor");
    return paged;
}

// Arguments: recordings, request.
void firstRequest(benchmark::State& state) {
    const auto itemCount = static_cast<int>(state.range(0));
    const auto request = static_cast<Request>(state.range(1));
    const SnapshotPtr snapshot = sharedLibrary(itemCount);
    for (auto _ : state) {
        state.PauseTiming();
        auto service = pagingService();
        const PagedRequest paged = pagedRequest(request, itemCount);
        state.ResumeTiming();
        benchmark::DoNotOptimize(run(*service, paged, snapshot));
        state.PauseTiming();
        service.reset();
        state.ResumeTiming();
    }
}

void repeatedRequest(benchmark::State& state) {
    const auto itemCount = static_cast<int>(state.range(0));
    const auto request = static_cast<Request>(state.range(1));
    const SnapshotPtr snapshot = sharedLibrary(itemCount);
    auto service = pagingService();
    PagedRequest paged = withCursor(request, pagedRequest(request, itemCount), *service, snapshot);
    run(*service, paged, snapshot);
    run(*service, paged, snapshot);
    int asked = 0;
    for (auto _ : state) {
        // Every page issues a cursor, and the store evicts the earliest one
        // once it holds 128: a fresh first page keeps the one presented alive.
        if (++asked % 100 == 0) {
            state.PauseTiming();
            paged = withCursor(request, pagedRequest(request, itemCount), *service, snapshot);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(run(*service, paged, snapshot));
    }
}

// Request: 0 list_items, 1 list_items with the cursor of the first page,
// 2 search_items, 3 list_projects, 4 get_item.
BENCHMARK(repeatedRequest)
    ->ArgsProduct({{1000, 10000, 50000, 200000}, {0, 1, 2, 3, 4}})
    ->ArgNames({"items", "request"})
    ->Unit(benchmark::kMicrosecond);
// A next page always follows its first page on the same service.
BENCHMARK(firstRequest)
    ->ArgsProduct({{1000, 10000, 50000, 200000}, {0, 2, 3, 4}})
    ->ArgNames({"items", "request"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm

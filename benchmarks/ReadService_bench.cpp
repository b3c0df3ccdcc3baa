// The read service over a synthetic library of 10,000 and 50,000 recordings in
// 500 projects: a whole "list_items" request, the access scope with the
// request signature alone, and the cursor store.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "ReadExecute.hpp"
#include "brelm/ReadService.hpp"

namespace brelm {
namespace {

constexpr int projectCount = 500;
constexpr int rootProjects = 100;   // each with four children
constexpr int grantedRoots = 20;    // the project-scoped case: a fifth of the tree

// Recordings spread over the projects, every tenth in none, created in an
// order that the item order has to sort.
LibrarySnapshot syntheticLibrary(int itemCount) {
    LibrarySnapshot library;
    library.generation = "bench-" + std::to_string(itemCount);
    for (int index = 0; index < projectCount; ++index) {
        BridgeProject project;
        project.id = "project-" + std::to_string(index);
        project.name = "Project number " + std::to_string(index);
        if (index >= rootProjects) project.parentID = "project-" + std::to_string(index % rootProjects);
        library.projects.push_back(std::move(project));
    }
    const Instant origin = Instant{} + std::chrono::hours(24 * 365 * 55);
    for (int index = 0; index < itemCount; ++index) {
        BridgeItem item;
        item.ref = {index % 3 ? "call" : "imported", "recording-" + std::to_string(index)};
        item.title = "Weekly planning meeting with the team, part " + std::to_string(index);
        item.createdAt = origin + std::chrono::seconds((index * 7919L) % (itemCount * 13L));
        item.source = index % 3 ? "call" : "file";
        item.status = "ready";
        if (index % 10 != 0) library.projects[index % projectCount].members.insert(item.ref);
        library.items.push_back(std::move(item));
    }
    return library;
}

const LibrarySnapshot& library(int itemCount) {
    static std::map<int, LibrarySnapshot> built;
    auto found = built.find(itemCount);
    if (found == built.end()) found = built.emplace(itemCount, syntheticLibrary(itemCount)).first;
    return found->second;
}

BridgeScope scopeFor(bool projectScoped) {
    BridgeScope scope;
    scope.allRecordings = !projectScoped;
    if (projectScoped) {
        for (int index = 0; index < grantedRoots; ++index) scope.projectIDs.insert("project-" + std::to_string(index));
    }
    return scope;
}

std::shared_ptr<ReadService> benchService() {
    return ReadService::create([](const ItemRef&) { return JSON(JSONObject{{"attendees", JSON(JSONArray{})}}); },
                               [](const ItemRef&, std::string_view) { return SavedContent::available("text"); },
                               [](std::string_view, std::string_view) { return false; });
}

void listItems(benchmark::State& state) {
    const LibrarySnapshot& snapshot = library(static_cast<int>(state.range(0)));
    const BridgeScope scope = scopeFor(state.range(1) != 0);
    auto service = benchService();
    const ReadService::StopTest never = [] { return false; };
    const JSONObject params{{"limit", JSON(20)}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->execute("list_items", params, scope, snapshot, nullptr, never));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void accessAndSignature(benchmark::State& state) {
    const LibrarySnapshot& snapshot = library(static_cast<int>(state.range(0)));
    const BridgeScope scope = scopeFor(state.range(1) != 0);
    const JSONObject params{{"limit", JSON(20)}};
    for (auto _ : state) {
        const read::AccessScope access = read::accessScope(scope, snapshot);
        benchmark::DoNotOptimize(read::requestSignature("list_items", params, scope, snapshot, access));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void accessScopeOnly(benchmark::State& state) {
    const LibrarySnapshot& snapshot = library(static_cast<int>(state.range(0)));
    const BridgeScope scope = scopeFor(state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(read::accessScope(scope, snapshot));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every call issues a cursor; from the 129th on each also evicts one.
void pageIssuing(benchmark::State& state) {
    auto service = benchService();
    const JSONObject params;
    for (auto _ : state) benchmark::DoNotOptimize(service->page(params, "signature", 1000, 20));
}

// A cursor presented again and again, each time reaching the last page.
void pageContinuing(benchmark::State& state) {
    auto service = benchService();
    const JSON cursor = service->page({}, "signature", 40, 20).info.at("next_cursor");
    const JSONObject params{{"cursor", cursor}};
    for (auto _ : state) benchmark::DoNotOptimize(service->page(params, "signature", 40, 20));
}

// Arguments: recordings, project-scoped (0: all recordings).
BENCHMARK(listItems)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(accessAndSignature)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(accessScopeOnly)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(pageIssuing);
BENCHMARK(pageContinuing);

}  // namespace
}  // namespace brelm

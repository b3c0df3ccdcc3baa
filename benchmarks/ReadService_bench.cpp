// The read service over a synthetic library of 10,000 and 50,000 recordings in
// 500 projects: whole "list_items" and "list_projects" requests, the access
// scope with the request signature alone, and the cursor store; and
// "get_item" and the slice of its last page on one transcript of a million
// characters; and a calendar-date bound with the zone it is read in.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "ReadExecute.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/Text.hpp"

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

void listProjects(benchmark::State& state) {
    const LibrarySnapshot& snapshot = library(static_cast<int>(state.range(0)));
    const BridgeScope scope = scopeFor(state.range(1) != 0);
    auto service = benchService();
    const ReadService::StopTest never = [] { return false; };
    const JSONObject params{{"limit", JSON(50)}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->execute("list_projects", params, scope, snapshot, nullptr, never));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A transcript of a million characters: plain ASCII, Latin text with an
// accented letter in most sentences, or Cyrillic throughout.
std::string longTranscript(int script) {
    static const std::string_view sentences[] = {
        "We agreed to move the launch to next week.\r\n",
        "Ren\u00e9e will draft the caf\u00e9 menu; the na\u00efve plan is fine.\n",
        "\u041c\u044b \u0434\u043e\u0433\u043e\u0432\u043e\u0440\u0438\u043b\u0438\u0441\u044c "
        "\u043e \u043f\u043b\u0430\u043d\u0435.\n",
    };
    std::string text;
    while (text::graphemeCount(text) < 1'000'000) {
        for (int repeat = 0; repeat < 1000; ++repeat) text += sentences[script == 1 && repeat % 2 ? 0 : script];
    }
    return text;
}

void getItemText(benchmark::State& state) {
    const LibrarySnapshot& snapshot = library(10000);
    const BridgeScope scope = scopeFor(false);
    const std::string transcript = longTranscript(static_cast<int>(state.range(0)));
    auto service = ReadService::create([](const ItemRef&) { return JSON(JSONObject{}); },
                                       [&](const ItemRef&, std::string_view) { return SavedContent::available(transcript); },
                                       [](std::string_view, std::string_view) { return false; });
    const ReadService::StopTest never = [] { return false; };
    const JSONObject params{{"kind", JSON("call")},
                            {"id", JSON("recording-1")},
                            {"content", JSON("transcript")},
                            {"page_size", JSON(12000)}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(service->execute("get_item", params, scope, snapshot, nullptr, never));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(transcript.size()));
}

// The slice of a late page walks the text up to it.
void textLastPage(benchmark::State& state) {
    const std::string transcript = longTranscript(static_cast<int>(state.range(0)));
    const std::size_t total = text::graphemeCount(transcript);
    for (auto _ : state) benchmark::DoNotOptimize(text::graphemeSlice(transcript, total - 12000, total));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(transcript.size()));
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

// A "start" given as a calendar date, read again and again in one zone, as
// every request of a library reads it in the snapshot's zone.
void calendarDateBound(benchmark::State& state) {
    const TimeZone zone("America/New_York");
    const JSONObject params{{"start", JSON("2025-03-01")}};
    for (auto _ : state) benchmark::DoNotOptimize(ReadService::date("start", params, zone));
}

// The zone's part of that: where the day starts there.
void dayStartInZone(benchmark::State& state) {
    const TimeZone zone("America/New_York");
    const std::chrono::year_month_day day{std::chrono::year{2025}, std::chrono::March, std::chrono::day{1}};
    for (auto _ : state) benchmark::DoNotOptimize(zone.firstInstantOf(day));
}

// A zone named afresh, as each newly read library names its own.
void zoneFromIdentifier(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TimeZone("America/New_York"));
}

// Arguments: recordings, project-scoped (0: all recordings).
BENCHMARK(listItems)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(listProjects)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
// Argument: 0 ASCII, 1 Latin with accents, 2 Cyrillic.
BENCHMARK(getItemText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(textLastPage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(accessAndSignature)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(accessScopeOnly)->ArgsProduct({{10000, 50000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(pageIssuing);
BENCHMARK(pageContinuing);
BENCHMARK(calendarDateBound)->Unit(benchmark::kMicrosecond);
BENCHMARK(dayStartInZone);
BENCHMARK(zoneFromIdentifier)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm

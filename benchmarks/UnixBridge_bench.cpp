// Whole exchanges through the bridge socket, one after the other as the
// extension sends them: UnixBridgeClient::request to the server of an enabled
// BridgeConnection over a small generated library, with a run loop on a
// thread of its own as the host's main executor. Each round trip is timed on
// its own; the counters give its median and 99th percentile in microseconds,
// and the processor time of the whole process (client, server, handler and
// main threads) per round trip, which a busy wait would inflate.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelm/BridgeConnection.hpp"
#include "brelm/Concurrency.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {
namespace {

constexpr int itemCount = 60;
constexpr int projectCount = 6;

SnapshotPtr smallLibrary() {
    auto library = std::make_shared<LibrarySnapshot>();
    library->generation = "bench-socket";
    for (int index = 0; index < projectCount; ++index) {
        BridgeProject project;
        project.id = "project-" + std::to_string(index);
        project.name = "Project number " + std::to_string(index);
        library->projects.push_back(std::move(project));
    }
    const Instant origin = Instant{} + std::chrono::hours(24 * 365 * 55);
    for (int index = 0; index < itemCount; ++index) {
        BridgeItem item;
        item.ref = {index % 3 ? "call" : "imported", "recording-" + std::to_string(index)};
        item.title = "Weekly planning meeting, part " + std::to_string(index);
        item.createdAt = origin + std::chrono::minutes(index * 37);
        item.source = index % 3 ? "call" : "file";
        item.status = "ready";
        library->projects[index % projectCount].members.insert(item.ref);
        library->items.push_back(std::move(item));
    }
    return library;
}

// A short folder under /tmp (socket paths hold at most 103 bytes), removed
// with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/b.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path privateDirectory() const { return path_ / "data" / "ClaudeBridge"; }

private:
    std::filesystem::path path_;
};

// An enabled connection serving all recordings, as the host runs it.
class ServingHost {
public:
    ServingHost() {
        auto service = ReadService::create([](const ItemRef&) { return JSON(JSONObject{}); },
                                           [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                                           [](std::string_view, std::string_view) { return false; });
        const SnapshotPtr library = smallLibrary();
        connection_ = BridgeConnection::create(folder_.privateDirectory(), std::move(service), {},
                                               [library] { return library; }, loop_);
        mainThread_ = std::thread([loop = loop_] { loop->run(); });
        BridgeScope scope;
        scope.allRecordings = true;
        runOn(*loop_, [this, &scope] { connection_->enable(scope); });
    }
    ~ServingHost() {
        runOn(*loop_, [this] { connection_->shutdown(); });
        loop_->stop();
        mainThread_.join();
    }
    ServingHost(const ServingHost&) = delete;
    ServingHost& operator=(const ServingHost&) = delete;

    std::filesystem::path directory() const { return folder_.privateDirectory(); }

private:
    ScratchFolder folder_;
    std::shared_ptr<RunLoop> loop_ = std::make_shared<RunLoop>();
    std::shared_ptr<BridgeConnection> connection_;
    std::thread mainThread_;
};

double percentile(std::vector<double>& sorted, double fraction) {
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

double processorMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + time.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void roundTrips(benchmark::State& state, const std::string& method, const JSONObject& params) {
    const ServingHost host;
    std::vector<double> microseconds;
    const double processorBefore = processorMicroseconds();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(UnixBridgeClient::request(method, params, host.directory()));
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - started;
        microseconds.push_back(elapsed.count());
    }
    const double processorPerTrip = (processorMicroseconds() - processorBefore) / microseconds.size();
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = percentile(microseconds, 0.5);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
    state.counters["cpu_us"] = processorPerTrip;
}

void healthRoundTrip(benchmark::State& state) { roundTrips(state, "health", {}); }

void listItemsRoundTrip(benchmark::State& state) { roundTrips(state, "list_items", {{"limit", JSON(20)}}); }

BENCHMARK(healthRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(listItemsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brelm

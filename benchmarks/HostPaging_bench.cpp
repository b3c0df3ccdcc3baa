// What one page costs through the reference host's road as the library grows:
// a generated library folder read by LibraryFolder and ItemFiles, served by
// BridgeConnection and its socket server in this process, asked over the
// socket by UnixBridgeClient. Pages of 50, all recordings in scope. Only the
// recordings that the measured pages reach have files (the first two pages'
// candidates and the one "get_item" asks for).
//
// The CPU column is the whole process's: the host's threads as well as the
// client's. "repeated" asks again over the same snapshot; "first" touches library.json
// before each request, so the host reads it again into a new snapshot of
// equal generation and the request meets it for the first time.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ItemFiles.hpp"
#include "LibraryFolder.hpp"
#include "SyntheticLibrary.hpp"
#include "TextMatcher.hpp"
#include "brelm/BridgeConnection.hpp"
#include "brelm/Concurrency.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {
namespace {

namespace fs = std::filesystem;
using bench::pageLimit;

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeRecordingFiles(const fs::path& root, const ItemRef& ref) {
    const fs::path folder = *host::ItemFiles(root).folder(ref);
    fs::create_directories(folder);
    writeFile(folder / "metadata.json",
              R"({"attendees":["Maya Chen","Tom Okafor"],"speaker_names":{"S1":"Maya Chen"}})");
    std::string transcript;
    for (int line = 0; line < 40; ++line) transcript += "Maya Chen: we agreed on the planning of the launch.\n";
    writeFile(folder / "transcript.txt", transcript);
}

void writeLibraryFolder(const fs::path& root, int itemCount) {
    const LibrarySnapshot library = bench::pagingLibrary(itemCount);
    JSONArray items;
    for (const BridgeItem& item : library.items) items.push_back(item.toJSON());
    JSONArray projects;
    for (const BridgeProject& project : library.projects) projects.push_back(project.toJSON());
    const JSON document(JSONObject{{"timeZone", JSON("Europe/Berlin")},
                                   {"items", JSON(std::move(items))},
                                   {"projects", JSON(std::move(projects))}});
    fs::create_directories(root);
    writeFile(root / "library.json", document.write());
    for (int index = 0; index < bench::filedRecordings; ++index) writeRecordingFiles(root, bench::pagingRef(index));
    writeRecordingFiles(root, bench::pagingRef(bench::retrievedIndex(itemCount)));
}

// A host serving one generated library until the process ends.
class ServedLibrary {
public:
    explicit ServedLibrary(int itemCount) {
        char folder[] = "/tmp/bp.XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
        base_ = folder;
        libraryRoot_ = base_ / "library";
        writeLibraryFolder(libraryRoot_, itemCount);
        fs::create_directory(privateDirectory());
        fs::permissions(privateDirectory(), fs::perms::owner_all);

        auto library = std::make_shared<host::LibraryFolder>(libraryRoot_);
        auto files = std::make_shared<const host::ItemFiles>(libraryRoot_);
        auto service = ReadService::create([files](const ItemRef& ref) { return files->metadata(ref); },
                                           [files](const ItemRef& ref, std::string_view kind) {
                                               return files->content(ref, kind);
                                           },
                                           host::textMatches);
        connection_ = BridgeConnection::create(privateDirectory(), std::move(service), {},
                                               [library] { return library->snapshot(); }, loop_);
        runner_ = std::thread([loop = loop_] { loop->run(); });
        std::promise<void> enabled;
        loop_->post([&] {
            try {
                connection_->enable(BridgeScope{.allRecordings = true, .projectIDs = {}, .allowNotes = false});
                enabled.set_value();
            } catch (...) {
                enabled.set_exception(std::current_exception());
            }
        });
        enabled.get_future().get();
    }

    ~ServedLibrary() {
        std::promise<void> stopped;
        loop_->post([&] {
            connection_->shutdown();
            stopped.set_value();
        });
        stopped.get_future().wait();
        loop_->stop();
        runner_.join();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    fs::path privateDirectory() const { return base_ / "private"; }

    // A new modification time: the next request reads library.json again.
    void touchLibrary() {
        const fs::path path = libraryRoot_ / "library.json";
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    }

private:
    fs::path base_;
    fs::path libraryRoot_;
    std::shared_ptr<RunLoop> loop_ = std::make_shared<RunLoop>();
    std::shared_ptr<BridgeConnection> connection_;
    std::thread runner_;
};

ServedLibrary& served(int itemCount) {
    static std::map<int, std::unique_ptr<ServedLibrary>> hosts;
    auto& host = hosts[itemCount];
    if (!host) host = std::make_unique<ServedLibrary>(itemCount);
    return *host;
}

using bench::pagedRequest;
using bench::PagedRequest;
using bench::Request;

JSON ask(ServedLibrary& host, const PagedRequest& request) {
    return UnixBridgeClient::request(request.method, request.params, host.privateDirectory());
}

// The request as asked, after one round; the next page asks with the cursor of the first.
PagedRequest withCursor(Request request, PagedRequest paged, ServedLibrary& host) {
    const JSON first = ask(host, paged);
    if (request == Request::nextPage) {
        paged.params["cursor"] = first.object()->at("coverage").object()->at("next_cursor");
    }
    return paged;
}

// Arguments: recordings, request (0 list_items, 1 list_items with the cursor
// of the first page, 2 search_items, 3 list_projects, 4 get_item).
void repeatedSocketRequest(benchmark::State& state) {
    const auto itemCount = static_cast<int>(state.range(0));
    const auto request = static_cast<Request>(state.range(1));
    ServedLibrary& host = served(itemCount);
    PagedRequest paged = withCursor(request, pagedRequest(request, itemCount), host);
    // The second request over a view also indexes each item's projects, once.
    ask(host, paged);
    int asked = 0;
    for (auto _ : state) {
        // Every page issues a cursor, and the store evicts the earliest one
        // once it holds 128: a fresh first page keeps the one presented alive.
        if (++asked % 100 == 0) {
            state.PauseTiming();
            paged = withCursor(request, pagedRequest(request, itemCount), host);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ask(host, paged));
    }
}

void firstSocketRequest(benchmark::State& state) {
    const auto itemCount = static_cast<int>(state.range(0));
    const auto request = static_cast<Request>(state.range(1));
    ServedLibrary& host = served(itemCount);
    const PagedRequest paged = pagedRequest(request, itemCount);
    for (auto _ : state) {
        state.PauseTiming();
        host.touchLibrary();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ask(host, paged));
    }
}

BENCHMARK(repeatedSocketRequest)
    ->ArgsProduct({{1000, 10000, 50000, 200000}, {0, 1, 2, 3, 4}})
    ->ArgNames({"items", "request"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
// A next page always follows its first page over the same snapshot.
BENCHMARK(firstSocketRequest)
    ->ArgsProduct({{1000, 10000, 50000, 200000}, {0, 2, 3, 4}})
    ->ArgNames({"items", "request"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelm

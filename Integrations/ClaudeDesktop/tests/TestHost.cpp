// brelm-test-host: plays the Brelm application for the interoperability test.
// It enables the connection in the user's private directory, answers each
// bridge method with a canned reply, prints "ready" once it serves, and stops
// when its standard input closes.
//
//   "health"        -> {"ok": true}
//   "list_projects" -> a fixed page with a slash in a name and integer counts
//   "list_items"    -> {"echo": <the request's params>}
//   "search_items"  -> failure staleCursor
//   "get_item"      -> failure readError

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/UnixBridge.hpp"

namespace {

using namespace brelm;

BridgeReply cannedReply(const BridgeRequest& request, const std::string& credential) {
    if (request.credential() != credential) return BridgeReply::withFailure(BridgeFailure::off);
    const std::string& method = request.method();
    if (method == "health") return BridgeReply::withResult(JSONObject{{"ok", true}});
    if (method == "list_projects") {
        return BridgeReply::withResult(JSONObject{
            {"evidence", JSONArray{JSONObject{{"id", "p-1"}, {"name", "Plans/2025"}, {"item_count", 2}}}},
            {"coverage", JSONObject{{"complete", true}, {"total_candidates", 1}, {"next_cursor", nullptr}}},
            {"saved_content_only", true},
            {"time_zone", "Europe/Berlin"},
        });
    }
    if (method == "list_items") return BridgeReply::withResult(JSONObject{{"echo", JSON(request.params())}});
    if (method == "search_items") return BridgeReply::withFailure(BridgeFailure::staleCursor);
    return BridgeReply::withFailure(BridgeFailure::readError);
}

}  // namespace

int main() {
    const auto directory = PrivateFiles::defaultDirectory();
    const std::string credential = BridgeProtocol::randomToken();
    BridgeScope everything;
    everything.allRecordings = true;
    PrivateFiles::write(ConnectionRecord{.enabled = true, .credential = credential, .scope = everything}, directory);
    auto server = UnixBridgeServer::start(directory, [credential](const BridgeRequest& request, std::stop_token) {
        return cannedReply(request, credential);
    });
    std::cout << "ready" << std::endl;

    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server->stop();
    server->waitUntilEnded(std::chrono::seconds(5));
    return 0;
}

#pragma once

// A host application for tests of tool calls: it serves the bridge socket of a
// private directory of its own, answers every request with one reply, and
// keeps what it got.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrelmClaudeMCP.hpp"
#include "TestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm::testing {

class ScriptedHost {
    using milliseconds = std::chrono::milliseconds;
    using seconds = std::chrono::seconds;

public:
    ScriptedHost() {
        BridgeScope everything;
        everything.allRecordings = true;
        PrivateFiles::write(
            ConnectionRecord{.enabled = true, .credential = BridgeProtocol::randomToken(), .scope = everything},
            directory_.privateDirectory());
        server_ = UnixBridgeServer::start(
            directory_.privateDirectory(),
            [this](const BridgeRequest& request, std::stop_token) {
                std::lock_guard lock(mutex_);
                received_.push_back(request);
                return reply_;
            },
            // Far beyond what an answer takes on any machine; no test here waits them out.
            ServerTiming{.requestRead = seconds(10), .healthHandler = seconds(10), .handler = seconds(30), .acceptPoll = milliseconds(20)});
    }
    ~ScriptedHost() {
        server_->stop();
        server_->waitUntilEnded(patience);
    }

    void answer(BridgeReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::vector<BridgeRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    BrelmClaudeMCP::BridgeSettings bridge() const {
        return {.directory = [path = directory_.privateDirectory()] { return path; },
                .timing = ClientTiming{.healthReply = seconds(20), .reply = seconds(40)}};
    }
    JSON call(const std::string& name, std::optional<JSONObject> arguments = JSONObject{}) {
        JSONObject params{{"name", name}};
        if (arguments) params.emplace("arguments", std::move(*arguments));
        return BrelmClaudeMCP::callToolHandler(params, bridge());
    }

private:
    TempDir directory_;
    std::mutex mutex_;
    BridgeReply reply_ = BridgeReply::withResult(JSONObject{});
    std::vector<BridgeRequest> received_;
    std::shared_ptr<UnixBridgeServer> server_;
};

}  // namespace brelm::testing

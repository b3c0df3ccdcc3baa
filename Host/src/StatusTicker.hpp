#pragma once

// Calls back at a fixed interval from a thread of its own, so that the status
// is looked at again while nothing else happens (a contact ages out of
// "Connected" without any event).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brelm::host {

class StatusTicker {
public:
    StatusTicker(std::chrono::milliseconds interval, std::function<void()> tick);
    ~StatusTicker();  // stops and joins
    StatusTicker(const StatusTicker&) = delete;
    StatusTicker& operator=(const StatusTicker&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace brelm::host

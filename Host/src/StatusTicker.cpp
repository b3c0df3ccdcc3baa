/*
 * Calls tick every interval on a jthread until destruction. The stop token both interrupts the
 * wait and ends the loop.
 */
#include "StatusTicker.hpp"

namespace brelm::host {

StatusTicker::StatusTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : thread_([this, interval, tick = std::move(tick)](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is never true, so wait_for returns false after each timeout and also on
          // a stop. The lock is released while tick runs.
          while (!wake_.wait_for(lock, stop, interval, [] { return false; })) {
              if (stop.stop_requested()) return;
              lock.unlock();
              tick();
              lock.lock();
          }
      }) {}

StatusTicker::~StatusTicker() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace brelm::host

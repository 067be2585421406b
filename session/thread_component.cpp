/*
 * Starts, repeats and stops a handler on one thread at a time; finished_ and the stop token
 * together decide whether that thread still counts as active.
 */
#include "thread_component.h"

#include "net.h"

namespace ostrak {

ThreadComponent::~ThreadComponent() { stopAndWait(); }

bool ThreadComponent::active() const {
  return thread_.joinable() && !finished_.load() && !thread_.get_stop_token().stop_requested();
}

void ThreadComponent::setActive(bool active) {
  if (!active) {
    if (thread_.joinable()) requestStop();
    return;
  }
  if (this->active()) return;
  // Joins the earlier thread first; otherwise its closing finished_ = true could land after the
  // reset below and make the new thread look ended.
  stopAndWait();
  finished_ = false;
  ++starts_;
  thread_ = std::jthread([this](std::stop_token stop) {
    if (!Name.empty()) net::setThreadName(Name);
    try {
      if (OnBeforeRun) OnBeforeRun();
      while (!stop.stop_requested()) OnRun(stop);
    } catch (...) {
      // An error in a cycle ends the worker; nobody is told.
    }
    finished_ = true;
  });
}

void ThreadComponent::requestStop() {
  thread_.request_stop();
  if (OnStopRequested) OnStopRequested();
}

void ThreadComponent::stopAndWait() {
  if (!thread_.joinable()) return;
  requestStop();
  thread_.join();
}

}  // namespace ostrak

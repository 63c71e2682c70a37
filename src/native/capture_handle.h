// The starter's hold on one running capture thread: the stop flag it shares with the thread and the thread
// itself until it is joined. Stopping (or dropping the handle) sets the flag and waits for the thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace brunq::native {

// Shared between a handle and its capture thread, which polls it on every turn of its loop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

class CaptureHandle {
 public:
  CaptureHandle(StopFlag stop, std::thread thread);
  CaptureHandle(CaptureHandle&& other) noexcept;
  // Stops the capture held so far, then takes over the other one.
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  // Does what stop_capture does.
  ~CaptureHandle();

  const StopFlag& stop_flag() const { return stop_; }
  // True until the first stop_capture has taken the thread.
  bool has_thread() const { return thread_.has_value(); }

 private:
  friend void stop_capture(CaptureHandle& handle) noexcept;
  StopFlag stop_;
  std::optional<std::thread> thread_;
};

// Stores true into the stop flag, then takes the thread out of the handle and joins it, without time limit.
// A second call only stores true again. Never fails.
void stop_capture(CaptureHandle& handle) noexcept;

}  // namespace brunq::native

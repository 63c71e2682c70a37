/*
 * Owns a capture thread and ends it by raising the shared stop flag, then joining. Destruction and
 * move assignment both go through stop_capture, so a replaced capture has ended before the new one
 * is taken over.
 */
#include "native/capture_handle.h"

#include <system_error>

namespace brunq::native {

CaptureHandle::CaptureHandle(StopFlag stop, std::thread thread) : stop_(std::move(stop)) {
  if (thread.joinable()) thread_.emplace(std::move(thread));
}

CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : stop_(std::move(other.stop_)), thread_(std::move(other.thread_)) {
  // A moved-from optional still holds an empty thread, so without the reset has_thread would stay
  // true.
  other.thread_.reset();
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop_capture(*this);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_capture(*this); }

void stop_capture(CaptureHandle& handle) noexcept {
  // The flag is null in a moved-from handle. It must be set before the join, which otherwise might
  // never return.
  if (handle.stop_) handle.stop_->exchange(true, std::memory_order_seq_cst);
  if (!handle.thread_) return;
  std::thread thread = std::move(*handle.thread_);
  handle.thread_.reset();
  if (!thread.joinable()) return;
  // The last holder of a handle may be the capture thread itself; it cannot wait for its own end.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  try {
    thread.join();
  } catch (const std::system_error&) {
    thread.detach();
  }
}

}  // namespace brunq::native

// The one way the back end sends events to the pages. Thread-safe and non-blocking: every emission is
// posted to the main loop, which delivers it to the views that listen. Shared by reference counting; the
// audio bridge emits through it from its own thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace brunq::host {

class Host;

class EventSink {
 public:
  // `target` is empty for "every window", else the window label. Must be thread-safe and non-blocking.
  using EmitFn = std::function<void(std::string_view target, std::string_view event, const nlohmann::ordered_json& payload)>;

  explicit EventSink(EmitFn fn) : fn_(std::move(fn)) {}
  // Emits through Host::emit / Host::emit_to (both post to the main loop).
  static std::shared_ptr<EventSink> for_host(Host& host);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) const { fn_({}, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const {
    fn_(label, event, payload);
  }

 private:
  EmitFn fn_;
};

}  // namespace brunq::host

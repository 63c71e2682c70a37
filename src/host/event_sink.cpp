/*
 * Builds a sink whose one callback broadcasts when the target is empty; it keeps a reference, so
 * the host must outlive it.
 */
#include "host/event_sink.h"

#include "host/host.h"

namespace brunq::host {

std::shared_ptr<EventSink> EventSink::for_host(Host& host) {
  return std::make_shared<EventSink>([&host](std::string_view target, std::string_view event, const nlohmann::ordered_json& payload) {
    if (target.empty())
      host.emit(event, payload);
    else
      host.emit_to(target, event, payload);
  });
}

}  // namespace brunq::host

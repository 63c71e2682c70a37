/*
 * Takes lines of JSON, routes them either through the host's bridge as a page's call or to a
 * control in a table, and prints the answers as JSON lines. Answers repeat the id of their line,
 * since a call may be answered after later lines. The harness counts the calls still waiting for a
 * reply.
 */
#include "app/headless_driver.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/json_types.h"

namespace brunq::app::headless {

using nlohmann::ordered_json;

namespace {
std::mutex g_out_mutex;
}  // namespace

void out(const ordered_json& line) {
  // Compact output escapes line breaks, so one answer stays on one line, and invalid UTF-8 is
  // replaced instead of throwing. The lock covers only the writing and keeps lines from mixing.
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard g(g_out_mutex);
  std::cout << text << '\n' << std::flush;
}

Driver::Driver(Harness& harness) : harness_(harness) {
  add_host_controls(controls_);
  add_fake_controls(controls_);
  add_recorder_controls(controls_);
}

void Driver::handle_line(const std::string& text) {
  auto parsed = base::parse_json_text(text);
  if (!parsed && parsed.error() == base::JsonTextError::too_deep) {
    // Only the first 200 bytes are echoed; no id is given because nothing was parsed.
    out(json{{"error", fmt::format("nested deeper than {} levels", base::kMaxJsonDepth)},
             {"line", text.substr(0, 200)}});
    return;
  }
  if (!parsed || !parsed->is_object()) {
    out(json{{"error", "not a JSON object"}, {"line", text}});
    return;
  }
  const json& line = *parsed;
  json id = line.value("id", json(nullptr));
  try {
    if (line.contains("invoke")) return invoke(id, line);
    if (line.contains("control")) return control(id, line);
  } catch (const json::exception& e) {
    out(json{{"id", id}, {"err", e.what()}});
    return;
  }
  out(json{{"id", id}, {"err", "expected \"invoke\" or \"control\""}});
}

void Driver::invoke(const json& id, const json& line) {
  // Reads every field before anything is sent: a wrong type throws here, with no answer outstanding.
  std::string window = line.value("window", "main");
  std::string url = line.contains("url") ? line.at("url").get<std::string>() : harness_.host.page_url(window);
  bool main_frame = line.value("main_frame", true);
  std::string message;
  // Raw text goes to the bridge unchanged, so a test can send messages that are not well formed.
  if (line.contains("raw"))
    message = line.at("raw").get<std::string>();
  else
    message = json{{"cmd", line.at("invoke")}, {"args", line.value("args", json::object())}}.dump();
  // Raised before the hand-over, because the reply may come during the call. It is lowered only
  // after the answer is printed, so a count of zero means that the answers are out.
  ++harness_.outstanding;
  harness_.host.bridge().handle_message(window, url, main_frame, message, [this, id](std::string reply_text) {
    ordered_json reply = ordered_json::parse(reply_text, nullptr, false);
    if (reply.value("ok", false)) {
      if (reply.contains("bytes"))
        out(ordered_json{{"id", id}, {"bytes", reply["bytes"]}});
      else
        out(ordered_json{{"id", id}, {"ok", reply.value("value", ordered_json(nullptr))}});
    } else {
      out(ordered_json{{"id", id}, {"err", reply.value("error", ordered_json(nullptr))}});
    }
    --harness_.outstanding;
  });
}

void Driver::control(const json& id, const json& line) {
  // A name that is not a string becomes empty and ends as an unknown control.
  std::string what = line["control"].is_string() ? line["control"].get<std::string>() : "";
  std::optional<ControlAnswer> answer;
  try {
    auto found = controls_.find(what);
    if (found == controls_.end()) {
      answer = std::unexpected("unknown control");
    } else {
      answer = found->second(harness_, id, line);
    }
  } catch (const std::exception& e) {
    // Catches missing or mistyped fields too, so controls can read their lines without checks of
    // their own.
    answer = std::unexpected(e.what());
  }
  if (!answer) return;  // it answers later
  if (*answer)
    out(json{{"id", id}, {"ok", std::move(**answer)}});
  else
    out(json{{"id", id}, {"err", std::move(answer->error())}});
}

}  // namespace brunq::app::headless

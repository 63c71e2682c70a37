// Screenshot annotations: `take_screenshot` stamps the primary screen with the time into the recording and
// keeps it for the background uploads, or sends it at once when it cannot be kept. `screenshot_status` answers
// whether screenshots can be taken on this desktop at all ({"offered", "reason"}); a capture that finds they
// cannot fails with "screenshots_unavailable" and tells the pages through kScreenshotsEvent, so they stop
// offering the button and its shortcut.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::content {

inline constexpr std::string_view kScreenshotsEvent = "brunq://screenshots";

// The answer of `screenshot_status` and the payload of kScreenshotsEvent: {"offered": bool, "reason": why not or
// null}.
nlohmann::ordered_json screenshot_offer(const std::optional<std::string>& unavailable);

// The upload form of a screenshot: "file" (screenshot.png, image/png), "client_id", "at_ms".
// Where a screenshot is sent: the meeting id as one path segment.
std::string screenshot_upload_path(std::string_view meeting_id);
api::MultipartForm screenshot_form(std::string png, const std::string& id, std::uint64_t at_ms);

void register_annotation_commands(core::CommandRegistry& registry);

}  // namespace brunq::content

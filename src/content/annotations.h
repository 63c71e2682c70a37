// Screenshot annotations: `take_screenshot` stamps the primary screen with the time into the recording and
// keeps it for the background uploads, or sends it at once when it cannot be kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_client.h"

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::content {

// The upload form of a screenshot: "file" (screenshot.png, image/png), "client_id", "at_ms".
// Where a screenshot is sent: the meeting id as one path segment.
std::string screenshot_upload_path(std::string_view meeting_id);
api::MultipartForm screenshot_form(std::string png, const std::string& id, std::uint64_t at_ms);

void register_annotation_commands(core::CommandRegistry& registry);

}  // namespace brunq::content

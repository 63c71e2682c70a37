// Reading multipart/form-data bodies for the request log.
#pragma once

#include <string_view>
#include <vector>

#include "standin/standin.h"

namespace brunq::standin {

// The parts of `body` in order; empty when the content type names no boundary or the body does not parse.
std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace brunq::standin

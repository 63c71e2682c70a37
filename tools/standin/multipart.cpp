/*
 * Splits a multipart/form-data body into its parts by walking from one boundary line to the next,
 * keeping offsets into the body and copying only what goes into a part. The boundary comes from
 * the content type, through the same parameter reader that later finds the name and filename of
 * each part. A malformed body gives no parts at all, not the ones read before the error.
 */
#include "standin/multipart.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace brunq::standin {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` in a header's parameters ("form-data; name=\"file\"; filename=\"a.png\"").
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Lowercasing keeps the length, so a position found in this copy is also right in `header`, from
  // which the value is taken with its case kept. `key` has to be given in lower case.
  std::string lowered = lower(header);
  std::string needle = std::string(key) + "=";
  std::size_t pos = 0;
  while ((pos = lowered.find(needle, pos)) != std::string::npos) {
    // Without this check, "name=" would also match inside "filename=".
    bool at_start = pos == 0 || lowered[pos - 1] == ';' || lowered[pos - 1] == ' ';
    if (!at_start) {
      pos += needle.size();
      continue;
    }
    std::string_view rest = header.substr(pos + needle.size());
    if (!rest.empty() && rest.front() == '"') {
      auto end = rest.find('"', 1);
      return std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    return std::string(trim(rest.substr(0, rest.find(';'))));
  }
  return std::nullopt;
}

}  // namespace

std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return {};
  const std::string delimiter = "--" + *boundary;
  std::vector<Part> parts;
  // Text before the first delimiter is skipped.
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) return {};
    std::string_view headers = body.substr(pos, header_end - pos);
    std::size_t data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. With boundary
    // "b", "--b\r\nA: 1\r\n\r\nhi\r\n--b--" has its headers at 5, data at 13 and `next` at 15, so
    // the data is "hi".
    auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return {};

    Part part;
    std::size_t line_start = 0;
    while (line_start <= headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      std::string_view line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                           : line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = parameter(value, "name").value_or("");
          part.filename = parameter(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    part.data = std::string(body.substr(data_start, next - data_start));
    part.size = part.data.size();
    parts.push_back(std::move(part));
    // Steps over the line break only, so the next round starts on the delimiter, as the first one
    // did.
    pos = next + 2;
  }
  return parts;
}

}  // namespace brunq::standin

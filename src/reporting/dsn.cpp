/*
 * Splits a project address from left to right into scheme, key, host and project id, and rebuilds
 * text or the upload URL from those parts. Parsing stops with nullopt at the first part that
 * breaks a rule.
 */
#include "reporting/dsn.h"

#include <cctype>

namespace brunq::reporting {

std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project_id + "/envelope/"; }

std::string Dsn::to_string() const { return scheme + "://" + public_key + "@" + host + "/" + project_id; }

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  if (key.empty()) return std::nullopt;
  // A ':' is not alphanumeric, so "key:secret" fails here. The unsigned cast keeps negative char
  // values out of isalnum, where they are undefined.
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  d.public_key = std::string(key);
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return std::nullopt;
  d.host = std::string(host);
  std::string_view project = rest.substr(slash + 1);
  // One trailing slash is tolerated: "42/" becomes "42", while "42//" leaves "42/" and fails the
  // digit check.
  if (!project.empty() && project.back() == '/') project.remove_suffix(1);
  if (project.empty()) return std::nullopt;
  for (char c : project)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  d.project_id = std::string(project);
  return d;
}

}  // namespace brunq::reporting

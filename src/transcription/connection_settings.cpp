/*
 * Turns StreamSettings into what one provider connection needs. connection_settings picks the
 * provider: for Soniox the URL goes through as given and the languages, terms and model go into a
 * JSON message, while otherwise the audio format and language go into the URL's query. For that,
 * the keys already in the query are decoded first, so that a pair the URL brings wins over the
 * built-in one. Nothing is kept between calls.
 */
#include "transcription/connection_settings.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace brunq::transcription {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must be copied to outlive it, as
// context_terms does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast. It works byte by byte, so multi-byte UTF-8 letters aren't folded as
  // letters.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte; a stray "%" stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, a literal "+", which isn't turned into a space because
      // decoding doesn't look at its own output.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// application/x-www-form-urlencoded encoding: alphanumerics and "*-._" kept, space as "+", else "%XX".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// With the replace handler, bytes that aren't valid UTF-8 become the replacement character; the
// default handler would throw.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string stream_language(const std::vector<std::string>& languages) {
  for (const auto& l : languages) {
    if (!l.empty()) return l;
  }
  return "en";
}

std::vector<std::string> language_hints(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  for (const auto& l : languages) {
    if (!l.empty() && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

std::vector<std::string> context_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto add = [&](std::string_view term) {
    // The product name is added last, so a caller with 500 distinct terms fills the list and
    // leaves it out.
    if (out.size() >= kMaxContextTerms) return;
    std::string_view t = trim(term);
    if (t.empty()) return;
    std::string key = lower(t);
    // The first spelling wins: "Foo" followed by " foo " keeps "Foo".
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    out.emplace_back(t);
  };
  for (const auto& t : terms) add(t);
  add(kProductName);
  return out;
}

std::vector<std::pair<std::string_view, std::string>> missing_query_pairs(const std::vector<std::string>& present_keys,
                                                                          const std::string& language) {
  const std::pair<std::string_view, std::string> table[] = {
      {"encoding", "linear16"}, {"sample_rate", "16000"}, {"channels", "1"},     {"interim_results", "true"},
      {"endpointing", "300"},   {"smart_format", "true"}, {"punctuate", "true"}, {"language", language},
  };
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const auto& [key, value] : table) {
    // Only keys are compared, and with their case, so a key present with another or an empty value
    // still holds back the built-in pair.
    if (std::find(present_keys.begin(), present_keys.end(), key) == present_keys.end()) out.emplace_back(key, value);
  }
  return out;
}

std::string deepgram_stream_url(const std::string& url, const std::string& language) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  const boost::urls::url_view& u = *parsed;

  std::string query(u.has_query() ? std::string_view(u.encoded_query()) : std::string_view());
  std::vector<std::string> keys;
  // With "a=1&" the loop runs twice and gives the keys "a" and "", the second for the empty pair
  // after "&". The last step puts pos one past the size, which ends the loop. An empty query is
  // skipped whole.
  for (std::size_t pos = 0; pos <= query.size() && !query.empty();) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair = std::string_view(query).substr(pos, amp - pos);
    // Keys are decoded so that "sample%5Frate" counts as sample_rate. A pair without "=" is taken
    // whole as a key, since substr accepts npos as a length.
    keys.push_back(form_decode(pair.substr(0, pair.find('='))));
    pos = amp + 1;
  }
  std::string added;
  for (const auto& [key, value] : missing_query_pairs(keys, language)) {
    // The "&" also parts the first added pair from the URL's own query: "model=x" goes on as
    // "model=x&encoding=linear16".
    if (!added.empty() || !query.empty()) added += '&';
    added += form_encode(key);
    added += '=';
    added += form_encode(value);
  }

  // Written out in normal form: lower-case scheme and host, no default port, "/" for an empty path.
  const std::string scheme = lower(u.scheme());
  std::string out = scheme + ":";
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
    out += lower(std::string_view(u.encoded_host()));
    const std::string_view port = u.port();
    // The port is compared as text and only with its own scheme, so wss drops 443 but keeps 80.
    const bool default_port = ((scheme == "ws" || scheme == "http") && port == "80") ||
                              ((scheme == "wss" || scheme == "https") && port == "443");
    if (u.has_port() && !port.empty() && !default_port) out += ":" + std::string(port);
  }
  std::string path(u.encoded_path());
  if (u.has_authority() && path.empty()) path = "/";
  out += path;
  // The original query is written back undecoded, ahead of the added pairs, so its own escapes
  // stay as they were.
  if (u.has_query() || !added.empty()) out += "?" + query + added;
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

void write_json_string_array(std::string& out, std::span<const std::string> texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += json_string(texts[i]);
  }
  out += ']';
}

// The message is put together by hand to hold the key order; each text from the settings must pass
// through json_string to be quoted and escaped.
std::string soniox_config(const StreamSettings& settings) {
  auto terms = context_terms(settings.terms);
  auto hints = language_hints(settings.languages);
  std::string out = "{\"audio_format\":\"pcm_s16le\"";
  if (!terms.empty()) {
    out += ",\"context\":{\"terms\":";
    write_json_string_array(out, terms);
    out += '}';
  }
  out += ",\"enable_endpoint_detection\":";
  // An in-person stream turns endpoint detection off and, below, speaker diarization on; for
  // others the diarization key is left out rather than set to false.
  out += settings.in_person ? "false" : "true";
  out += ",\"enable_language_identification\":true";
  if (settings.in_person) out += ",\"enable_speaker_diarization\":true";
  if (!hints.empty()) {
    out += ",\"language_hints\":";
    write_json_string_array(out, hints);
  }
  out += ",\"model\":";
  out += json_string(settings.model);
  out += ",\"num_channels\":1,\"sample_rate\":16000}";
  return out;
}

ConnectionSettings connection_settings(const StreamSettings& settings) {
  ConnectionSettings c;
  c.token = settings.token;
  // Any provider other than Soniox takes the Deepgram branch, which leaves config at its default.
  if (settings.provider == TranscriptionProvider::Soniox) {
    c.url = settings.url;
    c.config = soniox_config(settings);
    c.keepalive = R"({"type":"keepalive"})";
    c.close = "";
  } else {
    c.url = deepgram_stream_url(settings.url, stream_language(settings.languages));
    c.keepalive = R"({"type":"KeepAlive"})";
    c.close = R"({"type":"CloseStream"})";
  }
  return c;
}

}  // namespace brunq::transcription

/*
 * Brings files from the service to the user in two ways. One command downloads a file with the
 * session's token, saves it in a folder only this user can enter, and has the host open it. The
 * other fetches a storage link without any session and returns the bytes to the page. Both check
 * their input before the network is used: the API path by check_api_request, the link by
 * storage_url. The helpers for names, extensions, the folder and the writing are separate
 * functions, each reporting failure through its return value.
 */
#include "commands/service_files.h"

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "api/api_client.h"
#include "api/api_error.h"
#include "api/http_client.h"
#include "base/coroutine_frame_warning.h"
#include "base/ids.h"
#include "commands/passthrough.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "host/host.h"
#include "shell/main_loop.h"

// Paired with the END macro at the bottom; the coroutines must stay between the two.
BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace core;

namespace {

constexpr std::string_view kApiPrefix = "/backend-api/v1";
// Entries must be lower case, because names are lowered before the comparison. Keep the count
// exact: a larger one would add empty entries, and those would match a name that ends in a dot.
constexpr std::array<std::string_view, 16> kOpenable = {"md",   "pdf",  "png",  "jpg",  "gif",  "txt",
                                                        "csv",  "doc",  "rtf",  "jpeg", "webp", "heic",
                                                        "json", "docx", "xlsx", "pptx"};

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

CommandResult failure(api::ApiError error) { return std::unexpected(serialize_api_error(error)); }

// Must be called right after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is forbidden because two owners would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One download attempt: GET with the bearer token and the locale header only.
asio::awaitable<api::HttpResult> download(api::ApiClient& client, const std::string& api_path,
                                          const api::Tokens& tokens) {
  api::HttpRequest request;
  request.method = "GET";
  // `api_path` comes without the page's prefix and gets "/v1" back here.
  request.url = client.base_url() + "/v1" + api_path;
  request.headers.push_back(api::HttpHeader{"Authorization", "Bearer " + tokens.access_token});
  api::with_locale_header(request, client.client_locale());
  co_return co_await client.http().perform(std::move(request));
}

struct ApiFileArgs {
  std::string path;
  static constexpr auto fields = std::tuple{field("path", &ApiFileArgs::path)};
};
struct UrlArgs {
  std::string url;
  static constexpr auto fields = std::tuple{field("url", &UrlArgs::url)};
};

// Works in the order check, download, name, extension, write, open. Each step returns on failure,
// so nothing is written for a refused answer or an extension that is not on the list.
asio::awaitable<CommandResult> open_api_file(CommandCall call, ApiFileArgs args) {
  AppState& state = *call.state;
  const std::string& path = args.path;
  // A page may give the path with or without the prefix: "/backend-api/v1/files/7/content" becomes
  // "/files/7/content". The check below therefore sees the form that is sent.
  std::string api_path = path.starts_with(kApiPrefix) ? path.substr(kApiPrefix.size()) : path;
  if (auto checked = check_api_request("GET", api_path); !checked) co_return failure(checked.error());

  api::ApiClient& client = *state.api_client;
  std::optional<api::HttpResponse> answer;
  // At most two attempts. A 401 on the first refreshes the session and tries again with newly read
  // tokens; a 401 on the second is kept as the answer. Every other way out of the loop returns, so
  // `answer` is set after it.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto tokens = co_await client.session_tokens();
    if (!tokens) co_return failure(api::signed_out_error());
    auto got = co_await download(client, api_path, *tokens);
    if (!got) co_return failure(api::transport_error(std::move(got.error().message)));
    if (got->status == 401 && attempt == 1) {
      // Passes on the token that was refused, so the refresh is told which one failed.
      std::optional<std::string> used = tokens->access_token;
      auto refreshed = co_await client.refresh_session(std::move(used));
      if (!refreshed) co_return failure(refreshed.error());
      continue;
    }
    answer = std::move(*got);
    break;
  }

  std::optional<std::string> named;
  if (auto disposition = answer->header("Content-Disposition")) named = disposition_file_name(*disposition);
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (status < 200 || status > 299) {
    auto parsed = api::parse_api_response(status, answer->body);
    // A refused status is a failure even if its body parses as a good answer; the error then
    // carries only the status.
    co_return failure(parsed ? api::ApiError{"", std::nullopt, status} : parsed.error());
  }
  // The name becomes a single entry in the folder, so one with a slash or backslash is dropped.
  // The name taken from the path is used then, as it is when the header gives none.
  std::string name = named && !named->empty() && named->find_first_of("/\\") == std::string::npos
                         ? std::move(*named)
                         : fallback_file_name(api_path);

  auto folder = private_files_folder();
  auto extension = openable_extension(name);
  // Tested before the folder's result, so an unlisted extension is reported even when the folder
  // failed too.
  if (!extension)
    co_return failure(api::ApiError{"not opening a ." + extension.error() + " file", "unsupported_file", 0});
  if (!folder) co_return failure(api::transport_error(folder.error().message()));
  auto saved = write_private_file(*folder, name, answer->body);
  if (!saved) co_return failure(api::transport_error(saved.error().message()));

  if (!call.host) co_return failure(api::transport_error("the opener is not available"));
  host::Host& host = *call.host;
  std::string target = saved->string();
  // Opening is left to the main loop. The path is copied into the callable, and this coroutine
  // waits until it has run.
  auto open = [&host, target] { return host.open_path(target); };
  auto opened = co_await shell::on_main_loop(host, open);
  if (!opened) co_return failure(api::transport_error(opened.error().message));
  co_return ordered_json(nullptr);
}

// Both parsers must agree on the host: the one checked is the one connected to.
std::optional<std::string> curl_host(const std::string& url) {
  // Returns the lower-case host as curl reads it, or nothing when curl rejects the URL or the
  // scheme is not https.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl hands out both strings for the caller to free. Starting at null lets the two frees below
  // run whichever of the reads succeeded.
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && ascii_lower(scheme) == "https")
    out = ascii_lower(host);
  curl_free(scheme);
  curl_free(host);
  return out;
}

// The result is either the whole body or a failure: bytes that arrived before a broken transfer
// are dropped.
asio::awaitable<CommandResult> fetch_storage(CommandCall, UrlArgs args) {
  auto url = storage_url(args.url);
  if (!url) co_return failure(api::ApiError{"not a storage url", std::nullopt, 400});

  // A client of its own for this call: no session, no locale, no overall time limit.
  api::HttpOptions options;
  options.total_timeout = std::chrono::milliseconds(0);
  auto defaults = api::default_http_options();
  options.ca_file = defaults.ca_file;
  options.resolve = defaults.resolve;
  std::unique_ptr<api::HttpClient> client;
  // The client's constructor can throw, and that is turned into an ordinary command failure here.
  try {
    client = std::make_unique<api::HttpClient>(std::move(options));
  } catch (const std::exception& e) {
    co_return failure(api::transport_error(e.what()));
  }

  // A refused answer's body is never read: the first piece of it ends the transfer.
  auto bytes = std::make_shared<std::string>();
  auto refused = std::make_shared<long>(0);
  api::HttpRequest request;
  request.url = std::move(*url);
  request.https_only = true;
  request.on_chunk = [bytes, refused](long status, std::string_view chunk) {
    if (status < 200 || status > 299) {
      *refused = status;
      return false;
    }
    bytes->append(chunk);
    return true;
  };
  auto got = co_await client->perform(std::move(request));
  // A refused body ends the transfer from the callback, so the status may survive only in
  // `refused`. A 403 with a body sets it to 403, and the page gets "403 Forbidden" even if the
  // transfer counts as failed. A connection that breaks leaves it at 0, which means a transport
  // error.
  long status = got ? got->status : *refused;
  if (!got && status == 0) co_return failure(api::transport_error(std::move(got.error().message)));
  if (status < 200 || status > 299) {
    auto code = static_cast<std::uint16_t>(status);
    auto phrase = api::reason_phrase(code).value_or("<unknown status code>");
    co_return failure(api::ApiError{fmt::format("{} {}", code, phrase), std::nullopt, code});
  }
  // Sent as a binary value, since the bytes need not be valid text.
  co_return ordered_json::binary(ordered_json::binary_t::container_type(bytes->begin(), bytes->end()));
}

}  // namespace

// Nothing is returned for a value with control or non-ASCII characters or without the key; an
// empty string means the key was there but held no name. The caller falls back to the path in both
// cases.
std::optional<std::string> disposition_file_name(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  constexpr std::string_view kKey = "filename=";
  auto at = value.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view candidate = value.substr(at + kKey.size());
  // Cuts at a second key if there is one; otherwise the search finds nothing and the whole rest is
  // kept.
  candidate = candidate.substr(0, candidate.find(kKey));
  constexpr std::string_view kStrip = " \";";
  auto first = candidate.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return std::string();
  // Trims only the ends, so inner spaces stay: attachment; filename="a b.pdf" gives a b.pdf.
  auto last = candidate.find_last_not_of(kStrip);
  return std::string(candidate.substr(first, last - first + 1));
}

// Takes the segment before the last one: "/files/plan.pdf/content" gives "plan.pdf". A path
// without a slash, or with only a leading one, gives an empty name.
std::string fallback_file_name(std::string_view api_path) {
  auto last = api_path.rfind('/');
  if (last == std::string_view::npos) return std::string();
  std::string_view before = api_path.substr(0, last);
  auto previous = before.rfind('/');
  return std::string(previous == std::string_view::npos ? before : before.substr(previous + 1));
}

// Returns the lowered extension, or as the error the one that was refused, which the caller puts
// in its message. "Report.PDF" gives "pdf" and "a.tar.gz" is refused as "gz". A name without a dot
// counts as its own extension.
std::expected<std::string, std::string> openable_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  std::string extension = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (auto known : kOpenable)
    if (extension == known) return extension;
  return std::unexpected(std::move(extension));
}

std::expected<fs::path, std::error_code> private_files_folder() {
  fs::path folder;
  // Only an absolute path is accepted; an unset, empty or relative value leads to the temporary
  // folder. That one is shared between users, so the user id is part of the name there.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    folder = fs::path(runtime) / "brunq-files";
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    folder = tmp / fmt::format("brunq-files-{}", ::getuid());
  }
  // An existing folder is fine, because the checks below apply to old and new alike. Only the last
  // level is created, so the parent must exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st {};
  // lstat does not follow a link, so a link under this name fails the directory test, whatever it
  // points to.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
  // The folder must belong to this user and give no rights to others: 0700 & 077 is 0 and passes,
  // while 0755 & 077 is 055 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return folder;
}

// Writes to a temporary name and renames at the end, so the final name never shows a half-written
// file. `name` must be a single path component; that is checked by the caller, not here.
std::expected<fs::path, std::error_code> write_private_file(const fs::path& folder, const std::string& name,
                                                            std::string_view bytes) {
  // The later steps work relative to this descriptor, so they stay in the opened folder even if
  // its path comes to mean something else.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(last_error());
  const std::string temporary = ".brunq-" + base::new_uuid_v4() + ".part";
  {
    // O_EXCL makes sure the file is new, and 0600 keeps it to this user. The inner block closes it
    // before the rename.
    Fd out(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from `done`: after 4096 of
    // 10000 bytes, 5904 are left. Empty content skips the loop and leaves an empty file.
    while (done < bytes.size()) {
      auto n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before the cleanup, since unlinkat can change errno. The same holds after the
        // rename.
        auto error = last_error();
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        return std::unexpected(error);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // A rename replaces whatever has the name, a planted link included, and never writes through it.
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
    auto error = last_error();
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return folder / name;
}

// Returns the URL to fetch, or nothing unless it is absolute, uses https and names a host under
// the storage suffix.
std::optional<std::string> storage_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  if (ascii_lower(parsed->scheme()) != "https") return std::nullopt;
  // Refuses IP addresses, which could not be matched against a name suffix.
  if (parsed->host_type() != boost::urls::host_type::name) return std::nullopt;
  // A plain ASCII name: no escapes, no international forms.
  std::string host = ascii_lower(parsed->encoded_host());
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  // The host must be longer than the suffix, so the bare suffix is refused.
  if (host.size() <= kStorageHostSuffix.size() || !host.ends_with(kStorageHostSuffix)) return std::nullopt;
  std::string text(parsed->buffer());
  // curl is given the very text that is returned. If it finds no host, the empty result differs
  // from `host` and the URL is refused as well.
  if (curl_host(text) != host) return std::nullopt;
  return text;
}

void register_service_file_commands(CommandRegistry& registry) {
  // This handler uses the state and its API client without a check; fetch_storage takes nothing
  // from the call, so it is registered without asking for state.
  registry.add_async<ApiFileArgs>({.name = "open_api_file", .state = true}, open_api_file);
  registry.add_async<UrlArgs>({.name = "fetch_storage"}, fetch_storage);
}

}  // namespace brunq::commands

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

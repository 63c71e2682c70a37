/*
 * Carries page requests to the service through two commands that share one coroutine. Path and
 * method are checked before anything is sent; the api command then answers with the service's
 * result directly, while web_request adds local work. For a GET it stores, drops or falls back to
 * a cached page, keyed by user, workspace and path, and for a DELETE of a meeting it purges the
 * local copy. Meetings removed during this run are kept out of the cache through a list in the
 * content state.
 */
#include "commands/passthrough.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "base/paths.h"
#include "content/content_state.h"
#include "content/purge.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "recorder/accessors.h"
#include "store/store.h"

namespace brunq::commands {

namespace asio = boost::asio;
using namespace core;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded once, as a server routing the request decodes them; a "%" not followed by two hex
// digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%61" gives 6 * 16 + 1 = 97, the letter a. The decoded byte is not looked at again, so
        // "%2561" becomes "%61".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool route_refused(std::string_view route) {
  if (route.empty() || route.front() != '/') return true;
  if (route.size() > 1 && route.starts_with("//")) return true;
  // A plain prefix test: "/authors" is refused along with "/auth/token".
  if (route.starts_with("/auth")) return true;
  if (route.find("..") != std::string_view::npos) return true;
  return false;
}

// The route tests look only at the part before the query, so "/search?q=a..b" passes, while
// backslashes, spaces and control characters are refused in the query as well.
bool path_refused(std::string_view path) {
  std::string_view route = route_part(path);
  if (route_refused(route)) return true;
  if (path.find('\\') != std::string_view::npos) return true;
  for (char ch : path) {
    // Without the cast a byte of 0x80 or more would be negative where char is signed, and so be
    // refused as a control character.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  // The same route tests on what a decoding server sees: "/%61uth" is "/auth", "/x/%2e%2e" climbs.
  std::string decoded = percent_decoded(route);
  if (decoded != route && (route_refused(decoded) || decoded.find('\\') != std::string::npos)) return true;
  return false;
}

CommandResult to_command_result(api::ApiResult result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(std::move(*result));
}

// The meeting id of a DELETE of "/meetings/<id>": the rest after "/meetings/" when it is not empty and holds
// no "/".
std::optional<std::string> deleted_meeting_id(std::string_view path) {
  // "/meetings/42?x=1" gives 42; "/meetings/42/notes" names something below the meeting and gives
  // none.
  std::string_view route = route_part(path);
  constexpr std::string_view kPrefix = "/meetings/";
  if (!route.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = route.substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// The page-cache work of a GET: store objects, forget pages the service no longer shows, and answer a stored
// page marked offline when the service cannot be reached.
api::ApiResult with_page_cache(AppState& state, const std::string& path, api::ApiResult result) {
  auto store = state.local_store();
  if (!store) return result;
  auto owner = active_user_id(state);
  if (!owner) return result;
  std::string workspace = current_organization_id(state).value_or("");
  if (result) {
    // A page of a removed meeting is still answered but not written, so a late GET does not bring
    // it back into the cache.
    if (result->is_object() && !mentions_removed_meeting(state, path))
      store->put_cached_page(*owner, workspace, path, result->dump());
    return result;
  }
  // 403 and 404 drop the stored page so that it cannot come back later as an offline answer.
  // Status 0 turns into a success if a page is stored; other failures pass through unchanged.
  const auto status = result.error().status;
  if (status == 403 || status == 404) {
    store->delete_cached_page(*owner, workspace, path);
  } else if (status == 0) {
    if (auto page = offline_page(*store, *owner, workspace, path)) return std::move(*page);
  }
  return result;
}

struct RequestArgs {
  std::string method, path;
  ValueArg body;
  static constexpr auto fields = std::tuple{field("method", &RequestArgs::method), field("path", &RequestArgs::path),
                                            field("body", &RequestArgs::body)};
};

asio::awaitable<CommandResult> passthrough(CommandCall call, RequestArgs args, bool web) {
  AppState& state = *call.state;
  const std::string& path = args.path;
  nlohmann::json& body_arg = args.body.value;

  auto checked = check_api_request(args.method, path);
  if (!checked) co_return std::unexpected(serialize_api_error(checked.error()));
  const api::Method method = *checked;

  std::optional<nlohmann::json> body;
  if (!body_arg.is_null()) body = std::move(body_arg);
  std::string request_path = path;
  auto result = co_await state.api_client->send_request(method, std::move(request_path), std::move(body),
                                                        api::AuthMode::Access, /*raw=*/web);
  if (!web) co_return to_command_result(std::move(result));

  if (method == api::Method::Get) {
    result = with_page_cache(state, path, std::move(result));
  } else if (method == api::Method::Delete) {
    // A 404 counts as done: the service no longer has the meeting, so the local copy is purged as
    // after a success.
    const bool done = result.has_value() || result.error().status == 404;
    auto meeting_id = deleted_meeting_id(path);
    if (done && meeting_id) {
      // Held weakly so that the callback does not keep the recorder alive; once it has gone there
      // is no current meeting.
      std::weak_ptr<recorder::Recorder> recorder = state.recorder;
      content::CurrentMeetingFn current = [recorder]() -> asio::awaitable<std::optional<std::string>> {
        auto r = recorder.lock();
        if (!r) co_return std::nullopt;
        co_return co_await recorder::current_meeting_id(*r);
      };
      std::optional<std::filesystem::path> data_dir = base::app_data_dir();
      co_await content::purge_meeting(call.state, std::move(data_dir), std::move(*meeting_id), std::move(current));
    }
  }
  co_return to_command_result(std::move(result));
}

}  // namespace

std::string_view route_part(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

std::expected<api::Method, api::ApiError> check_api_request(std::string_view method, std::string_view path) {
  if (path_refused(path)) return std::unexpected(api::ApiError{"path not allowed: " + std::string(path), {}, 400});
  // The refusal carries the folded name: "head" is reported as HEAD.
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "GET") return api::Method::Get;
  if (upper == "PUT") return api::Method::Put;
  if (upper == "POST") return api::Method::Post;
  if (upper == "PATCH") return api::Method::Patch;
  if (upper == "DELETE") return api::Method::Delete;
  return std::unexpected(api::ApiError{"method not allowed: " + upper, {}, 400});
}

// Only the parsed copy gets the mark; the stored row stays as it was.
std::optional<nlohmann::json> offline_page(store::Store& store, std::string_view owner, std::string_view workspace,
                                          std::string_view path) {
  auto page = store::parse_cached_page(store.get_cached_page(owner, workspace, path));
  // Only objects are ever stored; anything else counts as no page.
  if (!page || !page->is_object()) return std::nullopt;
  (*page)["offline"] = true;
  return page;
}

// A plain substring search: the id m1 also matches "/meetings/m12". No content state or a poisoned
// lock counts as no match.
bool mentions_removed_meeting(AppState& state, std::string_view path) {
  if (!state.content) return false;
  auto removed = state.content->removed_meetings.lock();
  if (!removed) return false;
  // An empty id would be found in every path, hence the test.
  for (const auto& id : **removed)
    if (!id.empty() && path.find(id) != std::string_view::npos) return true;
  return false;
}

void register_passthrough_commands(CommandRegistry& registry) {
  // The lambda is no coroutine itself; it moves the call and its arguments into the frame of
  // passthrough, which owns them across its waits.
  registry.add_async<RequestArgs>({.name = "web_request", .state = true}, [](CommandCall call, RequestArgs args) {
    return passthrough(std::move(call), std::move(args), /*web=*/true);
  });
  registry.add_async<RequestArgs>({.name = "api", .state = true}, [](CommandCall call, RequestArgs args) {
    return passthrough(std::move(call), std::move(args), /*web=*/false);
  });
}

}  // namespace brunq::commands

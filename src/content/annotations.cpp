/*
 * Turns the screen into a PNG stamped with the time into the running meeting and sees that it has
 * one way out. The recorder is asked for the time first, the blocking pool captures and encodes,
 * and then the image is either written to disk with a row in the local store, which wakes the
 * background uploads, or posted directly. The rule throughout is that a file stays on disk only
 * together with its row. The status command answers with the same offer payload that a capture
 * sends to the pages when it finds screenshots cannot work.
 */
#include "content/annotations.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "api/api_client.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "content/log_targets.h"
#include "content/purge.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "native/png_encoder.h"
#include "native/screen_capture.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "store/store.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::content {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace core;

namespace {

CommandResult failure(const api::ApiError& error) { return std::unexpected(serialize_api_error(error)); }

// The PNG written under "screenshots"/<meeting id>/<id>.png; none when any step fails.
std::optional<fs::path> save_png(const std::string& meeting_id, const std::string& id, const std::string& png) {
  fs::path folder = base::app_data_dir() / "screenshots" / meeting_id;
  // A result that tests true is the error here, the opposite of write_file_atomic below, which
  // tests true on success.
  if (base::create_private_folders(folder)) return std::nullopt;
  fs::path file = folder / (id + ".png");
  // Written whole, 0600, like every file of ours.
  if (!base::write_file_atomic(file, png)) return std::nullopt;
  return file;
}

asio::awaitable<CommandResult> take_screenshot(CommandCall call) {
  AppState& state = *call.state;
  std::optional<recorder::MeetingElapsed> elapsed;
  // Read before the capture, so the time spent on capturing, encoding and uploading doesn't shift
  // the stamp.
  if (state.recorder) elapsed = co_await recorder::current_meeting_elapsed(*state.recorder);
  if (!elapsed) co_return failure(api::ApiError{"no meeting", "no_meeting", 0});

  auto screen = state.platform.screen_capture;
  if (!screen)
    co_return failure(api::ApiError{native::fmt_native_error(native::NativeError::unsupported("screen capture")),
                                    "screenshots_unavailable", 0});
  // Runs on the blocking pool with its own copy of the screen handle, so neither the capture nor
  // the encoding holds up the coroutine's executor.
  auto capture = [screen]() -> std::optional<std::expected<std::vector<std::uint8_t>, native::NativeError>> {
    auto shot = screen->capture_screen(std::nullopt);
    if (!shot) return std::unexpected(std::move(shot.error()));
    auto png = native::encode_png(shot->width, shot->height, shot->pixels);
    shot->pixels = {};
    return png;
  };
  asio::any_io_executor pool = call.context->runtime().blocking_pool().get_executor();
  std::optional<std::expected<std::vector<std::uint8_t>, native::NativeError>> captured;
  try {
    captured = co_await base::run_blocking(pool, capture);
  } catch (const std::exception& e) {
    co_return failure(api::ApiError{e.what(), std::nullopt, 0});
  }
  // The outer optional is filled by now, because the lambda returns a value on both paths and the
  // catch has left; this tests the capture's own result inside it.
  if (!*captured) {
    // A failure that shows screenshots cannot work here at all is told to the pages, which stop offering them.
    std::optional<std::string> unavailable;
    auto ask = [screen] { return screen->unavailable(); };
    // If this question itself throws, `unavailable` stays empty and the command ends as
    // "capture_failed", still with the capture's message.
    try {
      unavailable = co_await base::run_blocking(pool, ask);
    } catch (const std::exception&) {
    }
    const std::string message = native::fmt_native_error(captured->error());
    if (unavailable) {
      if (auto events = call.context->events()) events->emit(kScreenshotsEvent, screenshot_offer(unavailable));
      co_return failure(api::ApiError{message, "screenshots_unavailable", 0});
    }
    co_return failure(api::ApiError{message, "capture_failed", 0});
  }
  std::string png((*captured)->begin(), (*captured)->end());
  // The frame lives on through the awaits below, so without this the first copy of the image would
  // be held until the upload ends.
  captured.reset();

  // One id names the file, its row and the form's "client_id", whichever way the screenshot
  // leaves.
  const std::string id = base::new_uuid_v4();
  const std::string& meeting_id = elapsed->meeting_id;
  auto owner = co_await recorder::current_owner_user_id(*state.recorder);

  // Kept for the background uploads when there is a library and an owner, and the meeting id can name a
  // folder of its own.
  std::optional<fs::path> kept;
  if (auto store = state.local_store(); store && owner && base::is_plain_folder_name(meeting_id)) {
    // save_png only reads the image, so when the file can't be written `png` is still whole for
    // the direct upload below.
    if (auto file = save_png(meeting_id, id, png)) {
      // The row comes after the file and the wake after both, so the uploads are never woken for a
      // screenshot whose file isn't there yet.
      if (store->insert_screenshot_row(id, meeting_id, *owner, static_cast<std::int64_t>(elapsed->elapsed_ms), *file)) {
        state.uploads_wake.raise();
        co_return ordered_json(nullptr);
      }
      kept = std::move(file);  // without its row nothing would ever send it
    }
  }

  auto form = screenshot_form(std::move(png), id, elapsed->elapsed_ms);
  auto sent = co_await state.api_client->post_multipart(screenshot_upload_path(meeting_id), std::move(form));
  // A file without its row is sent by nothing: it goes whatever the upload's outcome.
  if (kept) {
    // With the error code, a failed removal doesn't throw and the upload's outcome is still what
    // gets reported.
    std::error_code ec;
    fs::remove(*kept, ec);
  }
  if (!sent) co_return failure(sent.error());
  base::log::info(log_targets::annotations, "screenshot {} at {} ms into {}", id, elapsed->elapsed_ms, meeting_id);
  co_return ordered_json(nullptr);
}

// Whether screenshots can be taken here at all, and why not when they cannot.
asio::awaitable<CommandResult> screenshot_status(CommandCall call) {
  auto screen = call.state->platform.screen_capture;
  // A desktop without screen capture is a successful answer with "offered" false; only a question
  // that throws, below, makes the command fail.
  if (!screen) co_return screenshot_offer(native::fmt_native_error(native::NativeError::unsupported("screen capture")));
  asio::any_io_executor pool = call.context->runtime().blocking_pool().get_executor();
  std::optional<std::string> unavailable;
  auto ask = [screen] { return screen->unavailable(); };
  try {
    unavailable = co_await base::run_blocking(pool, ask);
  } catch (const std::exception& e) {
    co_return failure(api::ApiError{e.what(), std::nullopt, 0});
  }
  co_return screenshot_offer(unavailable);
}

}  // namespace

// None gives {"offered": true, "reason": null}; the text "denied" gives {"offered": false,
// "reason": "denied"}.
ordered_json screenshot_offer(const std::optional<std::string>& unavailable) {
  ordered_json out;
  out["offered"] = !unavailable;
  out["reason"] = unavailable ? ordered_json(*unavailable) : ordered_json(nullptr);
  return out;
}

// An id such as "a/b" becomes "a%2Fb", so it cannot add a segment to the path.
std::string screenshot_upload_path(std::string_view meeting_id) {
  return "/meetings/" + base::percent_encode_segment(meeting_id) + "/annotations/screenshots";
}

api::MultipartForm screenshot_form(std::string png, const std::string& id, std::uint64_t at_ms) {
  api::MultipartForm form;
  form.file("file", "screenshot.png", "image/png", std::move(png));
  form.text("client_id", id);
  form.text("at_ms", std::to_string(at_ms));
  return form;
}

void register_annotation_commands(CommandRegistry& registry) {
  registry.add_async({.name = "take_screenshot", .state = true}, take_screenshot);
  registry.add_async({.name = "screenshot_status", .state = true}, screenshot_status);
  registry.add_event({.name = std::string(kScreenshotsEvent), .payload = "screenshot_offer"});
}

}  // namespace brunq::content

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

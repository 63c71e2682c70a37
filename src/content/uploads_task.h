// The background uploads: one long-running task that empties the library's upload queues (recordings,
// screenshots, notes) for the active account with the main client, and for every parked account with a client
// of its own (its unfinished meetings included). The library is the queue: each pass reads what is due and
// hands each row to its step, which settles the row itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "content/finish_backoff.h"
#include "store/store.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::base {
class Runtime;
}
namespace brunq::core {
class AppState;
class Context;
}  // namespace brunq::core
namespace brunq::recorder {
class UnreadableTranscripts;
}

namespace brunq::content {

// The first pass comes this long after start-up, so the launch goes first.
inline constexpr std::chrono::seconds kUploadsDelay{20};
// The longest wait between two passes when nothing wakes the task.
inline constexpr std::chrono::seconds kUploadsInterval{60};
// Recorded on a note whose service text changed elsewhere since the revision it was based on.
inline constexpr std::string_view kNoteChangedElsewhere = "changed on another device";

// Sends one due note row to "/meetings/{id}/notebook" and settles it: synced (the answer's revision, else the
// sent one + 1), given up as synced on 403/404, synced on a 409 when the service already holds the same text,
// otherwise a later turn with the failure's message. Never fails; logs nothing.
boost::asio::awaitable<void> sync_note(store::PendingNote note, std::shared_ptr<api::ApiClient> client,
                                       std::shared_ptr<store::Store> store);

struct UploadsTask {
  std::shared_ptr<core::AppState> state;
  base::Runtime* runtime = nullptr;       // its clock and blocking pool
  std::filesystem::path accounts_file;    // "accounts.json": the parked accounts
  recorder::UnreadableTranscripts* unreadable = nullptr;  // for the unfinished meetings
  // When the active account's unfinished meetings are tried again.
  std::shared_ptr<FinishBackoff> finish_backoff = std::make_shared<FinishBackoff>();
  // Told, after a pass that finished any of them, how many unfinished meetings it finished on the service.
  std::function<void(std::size_t)> finished_meetings;
  std::chrono::steady_clock::duration delay = kUploadsDelay;
  std::chrono::steady_clock::duration interval = kUploadsInterval;
};

// One pass: nothing without a library; the finish records kept in memory written when they can be; the active
// account's unfinished meetings but the running one (each when its back-off allows) and due rows (unended
// recordings only when `launch`, or when a stop could not end them (the recorder's `unended_takes`), the running
// take and the running meeting's note left alone; deletions of
// discarded meetings last), then each parked account's work in file order,
// each item under that account's lock with a fresh client, after its cloud_meetings feature check.
boost::asio::awaitable<void> uploads_pass(const UploadsTask& task, bool launch);

// The start-up delay, a launch pass, then for ever: a wait for AppState::uploads_wake or the interval, and a
// pass. Never returns.
boost::asio::awaitable<void> uploads_task(UploadsTask task);
// The "uploads" background task on the application's own state, runtime, accounts file and fixed waits.
boost::asio::awaitable<void> uploads_task(core::Context& app);

}  // namespace brunq::content

// Quitting from the tray: a running meeting is stopped first, for at most the limit; then the host exits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "base/log.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "core/context.h"
#include "shell/log_targets.h"
#include "shell/tray.h"

namespace brunq::shell {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Shared between the waiting quit task and the stop flow; touched on the strand only.
struct StopWait {
  explicit StopWait(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  bool done = false;
};

asio::awaitable<void> run_stop(std::function<asio::awaitable<void>(core::Context&)> stop, core::Context& context,
                               std::shared_ptr<StopWait> wait) {
  try {
    co_await stop(context);
  } catch (const std::exception& e) {
    base::log::debug(log_targets::shell, "quit: the stop failed: {}", e.what());
  }
  asio::post(wait->strand, [wait] {
    wait->done = true;
    wait->timer.cancel();
  });
}

asio::awaitable<bool> wait_for_stop(std::shared_ptr<StopWait> wait) {
  if (wait->done) co_return true;
  boost::system::error_code ec;
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return wait->done;
}

// Runs the stop flow detached and waits for it at most `limit`: an abandoned stop goes on by itself until
// the process ends, and the unfinished-recording marker lets the next launch finish the meeting.
asio::awaitable<bool> stop_within(core::Context& context, std::chrono::steady_clock::duration limit) {
  auto* shell = context.state()->shell.get();
  auto stop = shell ? shell->actions.stop_meeting : nullptr;
  if (!stop) co_return true;  // no recorder in this program: nothing to stop
  auto wait = std::make_shared<StopWait>(asio::make_strand(context.runtime().executor()));
  wait->timer.expires_after(limit);
  asio::co_spawn(context.runtime().executor(), run_stop(std::move(stop), context, wait), asio::detached);
  // Named first: g++ 12 may destroy a temporary written inside a co_await expression twice.
  auto waiting = asio::co_spawn(wait->strand, wait_for_stop(wait), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace

asio::awaitable<void> quit_task(core::Context& context, std::chrono::steady_clock::duration limit) {
  bool recording = false;
  try {
    recording = (co_await recording_switches(context)).recording;
  } catch (const std::exception& e) {
    base::log::debug(log_targets::shell, "quit: couldn't read the recording state: {}", e.what());
  }
  if (recording && !co_await stop_within(context, limit))
    base::log::warn(log_targets::shell, "quit: the meeting didn't finish in time — the next launch finishes it");
  context.host().exit(0);
}

}  // namespace brunq::shell

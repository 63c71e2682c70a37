// The take recovery at launch: takes without a library row that an earlier run left behind (cut off while
// recording, or not yet fully uploaded) are found by their take records, made whole and uploaded one by one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "recorder/take.h"

namespace brunq::base {
class Runtime;
}
namespace brunq::core {
class AppState;
class Context;
}

namespace brunq::content {

// How long after start-up the recovery looks, so that the launch itself goes first.
inline constexpr std::chrono::seconds kTakeRecoveryDelay{20};

// The take a record file describes, made ready for upload: cut-off WAV files are repaired and the end is taken
// from the longer one; when the WAV files are gone (encoded before), the M4A files left decide. None when the
// record cannot be used (the caller logs it); every file is then left as it is.
std::optional<recorder::FinishedTake> recover_take_record(const std::filesystem::path& record);

struct TakeRecovery {
  std::shared_ptr<core::AppState> state;
  base::Runtime* runtime = nullptr;                // its clock and blocking pool
  std::optional<std::filesystem::path> data_dir;  // none: the application data folder is not known
  std::chrono::steady_clock::duration delay = kTakeRecoveryDelay;
};

// The launch's step for the take folders below "recordings" in `data_dir`, run before anything can encode: the
// M4A temporaries that encodes cut off by the end of an earlier run left there are removed (none of this run's
// takes is running yet), so that nothing keeps an uploaded take's folder. Logs each file it removes.
void remove_encoder_leftovers(const std::filesystem::path& data_dir);

// One pass after the delay, only when signed in and no audio take runs: every record in the take folders
// below "recordings" is recovered and handed to the direct take upload, each awaited before the next.
boost::asio::awaitable<void> recover_takes(TakeRecovery recovery);
// The "takes" background task: the same on the application's own folder and runtime.
boost::asio::awaitable<void> recover_takes(core::Context& app);

}  // namespace brunq::content

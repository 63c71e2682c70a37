// Finishing meetings that stayed open on the service because the application stopped mid-meeting: once per
// launch, the signed-in user's unfinished library rows, one after another, then the meeting the recording
// marker names. `finish_unfinished_meeting` is also what the uploads task calls for the rows it serves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "recorder/finished_record.h"
#include "recorder/finishing_claim.h"
#include "recorder/recorder.h"
#include "store/store.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

inline constexpr std::chrono::seconds kRecoveryDelay{10};
// Launches at which a meeting's transcript could not be read before the meeting is finished without it.
inline constexpr int kUnreadableLaunchLimit = 5;
inline constexpr std::string_view kUnreadableFileName = "unreadable-transcripts.json";

// kRecoveryDelay, or a twentieth of it in a test run that shortens its fixed waits.
std::chrono::milliseconds recovery_delay();

// The launches at which each meeting's stored transcript could not be read, in a small JSON file
// ({"<meeting id>": launches}) beside the marker, so that a library which stays unreadable does not keep a
// meeting open for ever. One object per launch: it counts a meeting at most once. File failures are ignored
// (a count that cannot be kept only delays the finish).
class UnreadableTranscripts {
 public:
  explicit UnreadableTranscripts(std::filesystem::path file) : file_(std::move(file)) {}

  // Counts this launch for the meeting (once) and answers the launches counted so far, this one included.
  int count_launch(const std::string& meeting_id);
  // The meeting's transcript was read, or it needs no further attempt: its count goes.
  void forget(const std::string& meeting_id);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::map<std::string, int> counted_;  // what this launch counted
};

// The process's counts, in the application data folder.
UnreadableTranscripts& unreadable_transcripts();

// Finishes one unfinished meeting from its library rows: its stored transcript, ended_at (else last_seen_at)
// and its notes flag go to finish_meeting. A meeting with a finished record (a stop that had begun telling the
// service) is finished from the record instead: done, only its row is marked; otherwise with the record's end,
// without fewer lines than the record says were sent, and without notes asked for already. True: nothing more
// to do (finished, or refused with 403 or 404; the row is marked completed with the end sent, and the record
// goes). False: still unfinished (an error, an empty id, another caller finishing it now, or a transcript that
// could not be read at fewer than kUnreadableLaunchLimit launches).
// `finished_now` (when given) is raised by one when this call finished the meeting on the service;
// `retry_after` (when given) gets the wait the service asked for when it turned the finish away.
boost::asio::awaitable<bool> finish_unfinished_meeting(api::ApiClient& client, store::Store& library,
                                                       const store::UnfinishedMeeting& meeting,
                                                       UnreadableTranscripts& unreadable,
                                                       FinishedRecords& finished = finished_records(),
                                                       std::size_t* finished_now = nullptr,
                                                       std::optional<std::chrono::seconds>* retry_after = nullptr);

// What the recovery runs against.
struct RecoveryDeps {
  Recorder* recorder = nullptr;  // the running recording, and the clock the delay is slept on
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<store::Store> library;  // none: no library open in this run
  std::filesystem::path marker;           // "recording.json"; empty: none can be resolved
  // The active account's notes_after_meeting preference.
  std::function<bool()> notes_after_meeting;
  UnreadableTranscripts* unreadable = nullptr;
  FinishedRecords* finished = nullptr;  // none: the process's (finished_records)
  std::chrono::milliseconds delay = recovery_delay();
  // Told, at the end of a pass that finished any, how many meetings it finished on the service (rows and marker).
  std::function<void(std::size_t)> recovered;
};

// The "unfinished" task: after `delay`, when signed in, the user's unfinished rows (only with a library and a
// known user id) except the running meeting's, one after another, then the marker. Runs once.
boost::asio::awaitable<void> recover_unfinished_meetings(RecoveryDeps deps);

}  // namespace brunq::recorder

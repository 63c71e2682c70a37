#include "transcription/stream_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/select.h"
#include "transcription/log_targets.h"
#include "transcription/stream_connection.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::transcription {

namespace asio = boost::asio;

namespace {

constexpr double kSampleRate = 16000.0;
// The rolling lead-in: 0.3 s.
constexpr std::size_t kPreRollSamples = 4800;
// The most queued chunks one turn handles before the connections' reports get their chance: 2.56 s of audio.
constexpr std::size_t kChunksPerTurn = 128;
// A new provider stream's lead (a replay of up to the replay limit) goes to it in blocks of at most 1 s: no
// copy of its whole length is ever made, which a provider that fails every stream would have repeated.
constexpr std::size_t kLeadBlockSamples = 16000;
// Failed connects in a row after which the streams ask for a new session: the provider may have moved.
constexpr int kFailedConnectsBeforeRenewal = 2;

using Pcm = std::vector<std::int16_t>;

double seconds(std::uint64_t samples) { return static_cast<double>(samples) / kSampleRate; }

// A recording time as a sample position, rounded; never below 0.
std::uint64_t position_of(double t) {
  if (!(t > 0.0)) return 0;
  return static_cast<std::uint64_t>(std::llround(t * kSampleRate));
}

// The newest samples of the channel in capture order, at most `limit` of them: the oldest go first.
class PcmWindow {
 public:
  explicit PcmWindow(std::size_t limit) : limit_(limit) {}

  // Appends; answers how many of the oldest samples went to stay within the limit.
  std::size_t append(std::span<const std::int16_t> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    return keep_last(limit_);
  }
  // Keeps the newest `n`; answers how many went.
  std::size_t keep_last(std::size_t n) {
    if (samples_.size() <= n) return 0;
    const std::size_t dropped = samples_.size() - n;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped;
  }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  void clear() { samples_.clear(); }
  // Everything held followed by `tail`, in blocks of at most `block` samples; the window is left empty.
  std::vector<Pcm> take(std::span<const std::int16_t> tail, std::size_t block) {
    const std::size_t held = samples_.size();
    const std::size_t total = held + tail.size();
    std::vector<Pcm> out;
    out.reserve((total + block - 1) / block);
    for (std::size_t at = 0; at < total;) {
      const std::size_t n = std::min(block, total - at);
      Pcm b;
      b.reserve(n);
      if (at < held) {
        const std::size_t m = std::min(n, held - at);
        b.insert(b.end(), samples_.begin() + static_cast<std::ptrdiff_t>(at),
                 samples_.begin() + static_cast<std::ptrdiff_t>(at + m));
      }
      if (b.size() < n) {
        const auto from_tail = tail.subspan(at + b.size() - held, n - b.size());
        b.insert(b.end(), from_tail.begin(), from_tail.end());
      }
      at += n;
      out.push_back(std::move(b));
    }
    samples_.clear();
    return out;
  }

 private:
  std::deque<std::int16_t> samples_;
  std::size_t limit_;
};

// Root-mean-square level in single precision; an empty chunk has none and is never speech.
bool is_speech(std::span<const float> chunk) {
  if (chunk.empty()) return false;
  float sum = 0.0f;
  for (float s : chunk) sum += s * s;
  const float level = std::sqrt(sum / static_cast<float>(chunk.size()));
  return level >= kSpeechLevel;
}

struct OpenAction {
  std::vector<Pcm> blocks;  // sent first, in order
  std::uint64_t id = 0;
  double from = 0.0;  // recording time of the first sample
  bool continuous = false;
  double patience = 0.0;  // its patience at its start, seconds
};
struct AudioAction {
  Pcm samples;
  std::uint64_t id = 0;
};
struct CloseAction {
  std::uint64_t id = 0;
  std::chrono::milliseconds owed_wait{0};  // for a provider known to answer late
};
using StreamAction = std::variant<OpenAction, AudioAction, CloseAction>;

// Connect tasks run on the io_context itself, not on the stream task's strand.
asio::any_io_executor connect_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

class StreamTask {
 public:
  StreamTask(StreamSettingsReader settings, base::Sender<SessionEvent> events, StreamTimings timings,
             ChannelKind channel, ConnectFunction connect, asio::any_io_executor spawn_on,
             base::Sender<ConnectionEvent> ended, std::shared_ptr<SessionRenewalCall> renewal)
      : settings_(std::move(settings)),
        events_(std::move(events)),
        timings_(timings),
        channel_(channel),
        connect_(std::move(connect)),
        spawn_on_(std::move(spawn_on)),
        ended_(std::move(ended)),
        renewal_(std::move(renewal)),
        window_limit_(std::max<std::size_t>(kPreRollSamples, position_of(timings.replay_limit))),
        pre_roll_(window_limit_) {}

  std::string_view name() const { return channel_name(channel_); }
  std::uint64_t open_count() const { return open_count_; }

  // Decides what one chunk of audio leads to; nothing is carried out yet. `speech`: the chunk is at or above the
  // speech gate (is_speech).
  std::vector<StreamAction> handle_chunk(std::vector<float> chunk, bool speech) {
    std::vector<StreamAction> actions;
    switch_mode(actions);
    // Clock.
    total_samples_ += chunk.size();
    const double t = seconds(total_samples_);
    Pcm pcm = pcm16_samples(chunk);

    if (!open_) {
      if (t < hold_until_) {
        keep(pcm);
        return actions;
      }
      if (continuous_) {
        actions.emplace_back(open_stream(pcm));
        return actions;
      }
      // Audio a failed stream left untranscribed goes out with the next chunk, speech or not.
      if (replaying_) {
        speaking_ = true;
        speech_start_ = last_voice_ = t;
        actions.emplace_back(open_stream(pcm));
        return actions;
      }
    } else if (continuous_) {
      send_audio(std::move(pcm), actions);
      if (t - open_from_ >= timings_.max_stream) close_open(actions, owed_wait());
      return actions;
    }

    // Voice activity.
    bool stretch_ended = false;
    if (!speaking_) {
      if (speech) {
        speaking_ = true;
        speech_start_ = last_voice_ = t;
        actions.emplace_back(open_stream(pcm));
        return actions;
      }
    } else {
      if (speech) last_voice_ = t;
      if (t - speech_start_ >= timings_.max_stream || t - last_voice_ >= timings_.silence_close) {
        stretch_ended = true;
        speaking_ = false;
      }
    }
    // The chunk that ends a stretch is still sent before the close.
    if (!open_) {
      keep(pcm);
    } else {
      send_audio(std::move(pcm), actions);
    }
    if (stretch_ended) close_open(actions, owed_wait());
    return actions;
  }

  // Closes the open provider stream, if any: its last 0.3 s lead the next one. It waits up to `owed_wait` of the
  // task clock, beyond the closing grace, for what it owes.
  void close_open(std::vector<StreamAction>& actions, std::chrono::milliseconds owed_wait = {}) {
    if (!open_) return;
    pre_roll_ = std::move(open_->sent);
    pre_roll_.keep_last(kPreRollSamples);
    actions.emplace_back(CloseAction{open_->id, owed_wait});
    open_.reset();
  }

  // At the end of the audio: the open stream closes; a provider known to answer late is waited for up to the
  // patience, as for a stream that closes during the recording.
  void close_at_end(std::vector<StreamAction>& actions) { close_open(actions, owed_wait()); }

  // At the end of the audio: the stalled streams still waiting for what they owe wait the closing grace more.
  void finish_stalled() {
    for (auto& [id, sender] : stalled_) sender.try_send(ConnectionAudio(FinishMark{}));
    stalled_.clear();
  }

  // At the end of the audio: audio still waiting after a failure gets one more provider stream, closed at once.
  void flush_untranscribed(std::vector<StreamAction>& actions) {
    if (open_ || !replaying_) return;
    if (pre_roll_.empty()) {
      report_lost();
      return;
    }
    actions.emplace_back(open_stream({}));
    close_open(actions);
  }

  void dispatch(StreamAction action) {
    std::visit([this](auto& a) { dispatch_one(a); }, action);
  }

  // Carries out one turn's actions in order; a run of audio for one provider stream goes to its connection in
  // one send (block by block, as it came), so that the connection wakes once for it.
  void dispatch_all(std::vector<StreamAction> actions) {
    for (std::size_t i = 0; i < actions.size();) {
      const auto* first = std::get_if<AudioAction>(&actions[i]);
      if (!first) {
        dispatch(std::move(actions[i++]));
        continue;
      }
      const std::uint64_t id = first->id;
      std::vector<ConnectionAudio> run;
      for (; i < actions.size(); ++i) {
        auto* audio = std::get_if<AudioAction>(&actions[i]);
        if (!audio || audio->id != id) break;
        run.emplace_back(std::move(audio->samples));
      }
      // A connect task that has ended takes nothing; its channel is unbounded, so this never waits.
      if (auto it = senders_.find(id); it != senders_.end()) (void)it->second.send_all(std::move(run));
    }
  }

  // What a connect task told: its end, a stall or a late answer.
  void handle_connection_event(ConnectionEvent event) {
    if (auto* ended = std::get_if<ConnectionEnded>(&event)) {
      if (open_count_ > 0) --open_count_;
      learn_patience(ended->slowest_answer, ended->id);
      handle_connection_ended(std::move(*ended));
    } else if (auto* stalled = std::get_if<ConnectionStalled>(&event)) {
      learn_patience(stalled->slowest_answer, stalled->id);
      handle_stall(std::move(*stalled));
    } else {
      const auto& late = std::get<ConnectionAnsweredLate>(event);
      note_connected(late.id);
      learn_patience(late.wait, late.id);
    }
  }

  void handle_connection_ended(ConnectionEnded report) {
    senders_.erase(report.id);
    stalled_.erase(report.id);
    call_for_renewal(report);
    const bool was_open = open_ && open_->id == report.id;
    if (was_open) {
      pre_roll_ = std::move(open_->sent);
      if (report.error) {
        keep_untranscribed(std::max(report.finals_until, lines_->end()));
      } else {
        pre_roll_.keep_last(kPreRollSamples);
      }
      open_.reset();
      speaking_ = false;
      if (report.error) hold_until_ = seconds(total_samples_) + timings_.failure_hold;
    }
    send(StreamEnded{report.elapsed_ms, channel_});
    if (!report.error) return;
    if (was_open) {
      base::log::warn(log_targets::transcription_stream, "{}: stream {} failed: {}", name(), report.id, *report.error);
      send(StreamFailed{std::move(*report.error), channel_});
    } else {
      base::log::info(log_targets::transcription_stream, "{}: closing stream {} ended with: {}", name(), report.id,
                      *report.error);
    }
  }

 private:
  struct OpenStream {
    PcmWindow sent;  // what it was sent, the newest within the replay limit
    std::uint64_t id = 0;
    double patience = 0.0;     // its patience, seconds
    bool replacement = false;  // it replaced a stream that stalled
  };

  // The channel's patience now: the longest raised within the last kPatienceWindow seconds of audio, at least the
  // shortest. What was raised before the window is forgotten.
  double patience() {
    const double now = seconds(total_samples_);
    while (!raised_.empty() && now - raised_.front().at >= kPatienceWindow) raised_.pop_front();
    double longest = timings_.unanswered_limit;
    for (const auto& r : raised_) longest = std::max(longest, r.patience);
    return longest;
  }

  // Streams opened from now on wait `wanted` (within kLongestPatience) for an answer, for a window at least.
  // Answers whether that raised the patience.
  bool raise_patience(double wanted) {
    wanted = std::min(wanted, std::max(kLongestPatience, timings_.unanswered_limit));
    if (wanted <= timings_.unanswered_limit) return false;
    const bool raised = wanted > patience();
    raised_.push_back(RaisedPatience{seconds(total_samples_), wanted});
    return raised;
  }

  // A provider that took long to answer: the patience becomes twice that.
  void learn_patience(double slowest_answer, std::uint64_t id) {
    if (!raise_patience(2.0 * slowest_answer)) return;
    base::log::info(log_targets::transcription_stream,
                    "{}: the provider took {:.1f} s to answer stream {}: its streams wait {:.0f} s for an answer",
                    name(), slowest_answer, id, patience());
  }

  // The open stream has stalled: it is replaced as a failed stream is, from the end of the channel's lines, but
  // keeps its audio channel until the task finishes, and gives the lines it owes as they come. A replacement that
  // stalls too doubles the patience.
  void handle_stall(ConnectionStalled report) {
    note_connected(report.id);
    if (!open_ || open_->id != report.id) return;
    if (open_->replacement && raise_patience(2.0 * open_->patience)) {
      base::log::info(log_targets::transcription_stream,
                      "{}: stream {} met the same silence as the one it replaced: its streams wait {:.0f} s for an "
                      "answer",
                      name(), report.id, patience());
    }
    if (auto it = senders_.find(report.id); it != senders_.end()) {
      stalled_.insert_or_assign(report.id, std::move(it->second));
      senders_.erase(it);
    }
    pre_roll_ = std::move(open_->sent);
    keep_untranscribed(std::max(report.finals_until, lines_->end()));
    open_.reset();
    speaking_ = false;
    hold_until_ = seconds(total_samples_) + timings_.failure_hold;
    next_replaces_ = true;
    base::log::warn(log_targets::transcription_stream,
                    "{}: stream {} is replaced and kept open for the lines it owes: {}", name(), report.id,
                    report.what);
    send(StreamFailed{std::move(report.what), channel_});
  }

  // What a closing stream waits for a provider known to answer late: its patience.
  std::chrono::milliseconds owed_wait() {
    const double waited = patience();
    if (waited <= timings_.unanswered_limit) return {};
    return std::chrono::milliseconds(std::llround(waited * 1000.0));
  }

  // Stream `id` reached its provider (or, not `connected`, ended without a fault): the run of failed connects is
  // broken. Not by a stream opened before the last connect that failed: it dialled before that one, and that it
  // ends or answers only now (a close waiting for what it owes) says nothing of the provider's address now.
  void note_connected(std::uint64_t id, bool connected = true) {
    if (id < last_failed_connect_) return;
    if (connected && renewal_) renewal_->connected();
    failed_connects_ = 0;
  }

  // A refused key asks for a new session at once; so does a run of failed connects.
  void call_for_renewal(const ConnectionEnded& report) {
    if (report.connected || !report.error) {
      note_connected(report.id, report.connected);
      return;
    }
    ++failed_connects_;
    last_failed_connect_ = report.id;
    if (!renewal_) return;
    if (report.key_refused) {
      renewal_->call(SessionRenewalCall::key_refused);
    } else if (failed_connects_ >= kFailedConnectsBeforeRenewal) {
      renewal_->call(SessionRenewalCall::unreachable);
    }
  }

  // Step 1 of a chunk: a change of in-person mode closes the open provider stream.
  void switch_mode(std::vector<StreamAction>& actions) {
    const bool in_person = settings_.read([](const StreamSettings& s) { return s.in_person; });
    const bool continuous = in_person && channel_ == ChannelKind::Microphone;
    if (continuous == continuous_) return;
    continuous_ = continuous;
    if (open_) {
      // The audio before the switch is not replayed to the next stream.
      pre_roll_.clear();
      actions.emplace_back(CloseAction{open_->id});
      open_.reset();
    }
    speaking_ = false;
  }

  // Audio while no provider stream is open: the last 0.3 s, or everything within the limit while audio waits
  // after a failure.
  void keep(std::span<const std::int16_t> pcm) {
    const std::size_t dropped = pre_roll_.append(pcm);
    if (replaying_) {
      lost_ += dropped;
    } else {
      pre_roll_.keep_last(kPreRollSamples);
    }
  }

  void send_audio(Pcm pcm, std::vector<StreamAction>& actions) {
    open_->sent.append(pcm);
    actions.emplace_back(AudioAction{std::move(pcm), open_->id});
  }

  // The open stream failed; `pre_roll_` holds what it was sent. What came after its last final result waits
  // for the next stream; what the limit already dropped of that is lost.
  void keep_untranscribed(double finals_until) {
    const std::uint64_t kept_from = total_samples_ - pre_roll_.size();
    const std::uint64_t final_at = std::min(total_samples_, std::max(position_of(finals_until), position_of(open_from_)));
    if (final_at >= kept_from) {
      pre_roll_.keep_last(static_cast<std::size_t>(total_samples_ - final_at));
    } else {
      lost_ += kept_from - final_at;
    }
    replaying_ = !pre_roll_.empty();
  }

  // Logs, once per outage, how much audio went untranscribed because it could not be kept.
  void report_lost() {
    if (lost_ == 0) return;
    base::log::warn(log_targets::transcription_stream,
                    "{}: {:.1f} s of audio were not transcribed: more than {:.0f} s waited for the provider", name(),
                    seconds(lost_), timings_.replay_limit);
    lost_ = 0;
  }

  OpenAction open_stream(const Pcm& chunk) {
    std::vector<Pcm> blocks = pre_roll_.take(chunk, kLeadBlockSamples);
    report_lost();
    replaying_ = false;
    OpenStream open{PcmWindow(window_limit_), next_id_++};
    std::size_t lead = 0;
    for (const auto& b : blocks) {
      open.sent.append(b);
      lead += b.size();
    }
    const double from = seconds(total_samples_) - seconds(lead);
    open_from_ = from;
    open.patience = patience();
    if (open.patience < told_patience_) {
      base::log::info(log_targets::transcription_stream,
                      "{}: the provider has answered on time for {:.0f} s: its streams wait {:.0f} s for an answer",
                      name(), kPatienceWindow, open.patience);
    }
    told_patience_ = open.patience;
    open.replacement = std::exchange(next_replaces_, false);
    open_ = std::move(open);
    return OpenAction{std::move(blocks), open_->id, from, continuous_, open_->patience};
  }

  void dispatch_one(OpenAction& open) {
    StreamSettings snapshot = settings_.get();
    std::shared_ptr<RoomVoices> voices;
    std::uint32_t generation = 0;
    if (snapshot.provider == TranscriptionProvider::Soniox && open.continuous) {
      generation = room_voices_->next_generation();
      voices = room_voices_;
    }
    const ChannelKind stream_channel = open.continuous ? ChannelKind::Room : channel_;
    base::log::info(log_targets::transcription_stream, "{}: stream {} opening on {} from {:.1f} s", name(), open.id,
                    provider_name(snapshot.provider), open.from);
    auto [audio_tx, audio_rx] = base::make_channel<ConnectionAudio>();
    for (auto& block : open.blocks) audio_tx.try_send(ConnectionAudio(std::move(block)));
    senders_.insert_or_assign(open.id, std::move(audio_tx));
    ++open_count_;
    StreamTimings timings = timings_;
    timings.patience = open.patience;
    auto task = connect_(std::move(snapshot), open.id, open.from, stream_channel, std::move(voices), generation,
                         timings, std::move(audio_rx), ended_, events_, lines_);
    asio::co_spawn(spawn_on_, std::move(task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        base::log::error(log_targets::transcription_stream, "a provider stream's task failed: {}", err.what());
      } catch (...) {
        base::log::error(log_targets::transcription_stream, "a provider stream's task failed");
      }
    });
  }

  void dispatch_one(AudioAction& audio) {
    auto it = senders_.find(audio.id);
    if (it == senders_.end()) return;  // that connect task has ended
    it->second.try_send(ConnectionAudio(std::move(audio.samples)));
  }

  void dispatch_one(CloseAction& close) {
    auto it = senders_.find(close.id);
    if (it == senders_.end()) return;
    it->second.try_send(ConnectionAudio(FinishMark{close.owed_wait}));
    senders_.erase(it);
  }

  void send(SessionEvent event) {
    if (events_) events_.try_send(std::move(event));
  }

  StreamSettingsReader settings_;
  base::Sender<SessionEvent> events_;
  StreamTimings timings_;
  ChannelKind channel_;
  ConnectFunction connect_;
  asio::any_io_executor spawn_on_;
  base::Sender<ConnectionEvent> ended_;  // each connect task gets a copy
  std::shared_ptr<SessionRenewalCall> renewal_;
  int failed_connects_ = 0;  // connects in a row that failed
  std::uint64_t last_failed_connect_ = 0;  // the stream whose connect failed last
  std::size_t window_limit_;             // samples: the replay limit, and never below the lead-in

  // Audio for the next provider stream: its last 0.3 s, or after a failure all not yet transcribed.
  PcmWindow pre_roll_;
  bool replaying_ = false;  // pre_roll_ holds what a failed stream left untranscribed
  std::uint64_t lost_ = 0;  // samples of that dropped at the limit, not yet logged
  std::optional<OpenStream> open_;
  double open_from_ = 0.0;
  double speech_start_ = 0.0;
  double last_voice_ = 0.0;
  bool speaking_ = false;
  std::uint64_t total_samples_ = 0;
  double hold_until_ = 0.0;
  std::uint64_t next_id_ = 1;
  bool continuous_ = false;
  std::map<std::uint64_t, base::Sender<ConnectionAudio>> senders_;
  // The streams replaced after they stalled, still waiting for what they owe: told when the task finishes.
  std::map<std::uint64_t, base::Sender<ConnectionAudio>> stalled_;
  std::shared_ptr<LineCover> lines_ = std::make_shared<LineCover>();
  // Patience above the shortest that answers (or stalls) called for, by the audio time they came, oldest first.
  struct RaisedPatience {
    double at = 0.0;
    double patience = 0.0;
  };
  std::deque<RaisedPatience> raised_;
  double told_patience_ = timings_.unanswered_limit;  // the patience of the stream opened last
  bool next_replaces_ = false;                   // the next stream replaces one that stalled
  std::uint64_t open_count_ = 0;
  std::shared_ptr<RoomVoices> room_voices_ = std::make_shared<RoomVoices>();
};

}  // namespace

std::int16_t pcm16_sample(float sample) {
  // lround of NaN is unspecified.
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(std::lround(scaled), -32768L, 32767L));
}

std::vector<std::int16_t> pcm16_samples(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), pcm16_sample);
  return out;
}

namespace {

// Gives the memory the allocator holds free back to the system. Only glibc's own allocator has this; under a
// sanitizer, which brings its allocator, glibc's arenas were never set up and trimming them would fault.
void release_free_memory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

asio::awaitable<void> run_stream_task(StreamSettingsReader settings, base::Receiver<std::vector<float>> audio,
                                      base::Sender<SessionEvent> events, StreamTimings timings, ChannelKind channel,
                                      ConnectFunction connect, SpeechCounter speech,
                                      std::shared_ptr<SessionRenewalCall> renewal) {
  const auto executor = co_await asio::this_coro::executor;
  auto [ended_tx, ended_rx] = base::make_channel<ConnectionEvent>();
  StreamTask task(std::move(settings), std::move(events), timings, channel, std::move(connect),
                  connect_executor(executor), std::move(ended_tx), std::move(renewal));

  base::Select select;
  for (;;) {
    const auto which = co_await select.wait(audio, ended_rx);
    if (!which) break;
    if (*which == 0) {
      // Every chunk already queued is handled in this turn: a hand-over of several chunks costs one wait here
      // and one wake-up of the provider stream's connection.
      std::vector<StreamAction> actions;
      bool ended = false;
      for (std::size_t taken = 0; taken < kChunksPerTurn; ++taken) {
        auto chunk = audio.try_recv();
        if (!chunk) {
          ended = taken == 0;  // the audio has ended
          break;
        }
        // The gate is measured once: for the counter and for the task's voice activity.
        const bool speech_block = is_speech(*chunk);
        if (speech && speech_block) speech->fetch_add(1, std::memory_order_relaxed);
        for (auto& action : task.handle_chunk(std::move(*chunk), speech_block)) actions.push_back(std::move(action));
        if (!audio.ready()) break;
      }
      task.dispatch_all(std::move(actions));
      if (ended) break;
    } else if (auto report = ended_rx.try_recv()) {
      task.handle_connection_event(std::move(*report));
    }
  }
  audio.close();

  // Close the open provider stream at once and wait for every connect task to report.
  std::vector<StreamAction> last;
  task.close_at_end(last);
  task.flush_untranscribed(last);
  for (auto& action : last) task.dispatch(std::move(action));
  task.finish_stalled();
  while (task.open_count() > 0) {
    auto report = co_await ended_rx.async_recv();
    if (!report) break;
    task.handle_connection_event(std::move(*report));
  }
  base::log::info(log_targets::transcription_stream, "{}: cloud transcription finished", task.name());
}

}  // namespace

asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings, base::Receiver<std::vector<float>> audio,
                                               base::Sender<SessionEvent> events, StreamTimings timings,
                                               ChannelKind channel, ConnectFunction connect, SpeechCounter speech,
                                               std::shared_ptr<SessionRenewalCall> renewal) {
  co_await run_stream_task(std::move(settings), std::move(audio), std::move(events), timings, channel,
                           std::move(connect), std::move(speech), std::move(renewal));
  // The replays of a provider that failed stream after stream took memory in turns on several threads: what the
  // allocator keeps of it goes back to the system with the task.
  release_free_memory();
}

asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings, base::Receiver<std::vector<float>> audio,
                                               base::Sender<SessionEvent> events, StreamTimings timings,
                                               ChannelKind channel) {
  return run_transcription_stream(std::move(settings), std::move(audio), std::move(events), timings, channel,
                                  ConnectFunction(run_stream_connection));
}

}  // namespace brunq::transcription

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

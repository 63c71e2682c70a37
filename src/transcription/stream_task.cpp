#include "transcription/stream_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/select.h"
#include "transcription/log_targets.h"
#include "transcription/stream_connection.h"

namespace brunq::transcription {

namespace asio = boost::asio;

namespace {

constexpr double kSampleRate = 16000.0;
// The rolling lead-in: 0.3 s.
constexpr std::size_t kPreRollSamples = 4800;
// A chunk whose RMS level is at least this counts as speech.
constexpr float kSpeechLevel = 0.006f;

double seconds(std::uint64_t samples) { return static_cast<double>(samples) / kSampleRate; }

// Keeps the last kPreRollSamples, moved to the front in place.
void trim(std::vector<float>& buffer) {
  if (buffer.size() <= kPreRollSamples) return;
  std::move(buffer.end() - static_cast<std::ptrdiff_t>(kPreRollSamples), buffer.end(), buffer.begin());
  buffer.resize(kPreRollSamples);
}

void append_trimmed(std::vector<float>& buffer, std::span<const float> chunk) {
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  trim(buffer);
}

// Root-mean-square level in single precision; an empty chunk has none and is never speech.
bool is_speech(std::span<const float> chunk) {
  if (chunk.empty()) return false;
  float sum = 0.0f;
  for (float s : chunk) sum += s * s;
  const float level = std::sqrt(sum / static_cast<float>(chunk.size()));
  return level >= kSpeechLevel;
}

struct OpenAction {
  std::vector<float> samples;  // sent first
  std::uint64_t id = 0;
  double from = 0.0;  // recording time of the first sample
  bool continuous = false;
};
struct AudioAction {
  std::vector<float> samples;
  std::uint64_t id = 0;
};
struct CloseAction {
  std::uint64_t id = 0;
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
             base::Sender<ConnectionEnded> ended)
      : settings_(std::move(settings)),
        events_(std::move(events)),
        timings_(timings),
        channel_(channel),
        connect_(std::move(connect)),
        spawn_on_(std::move(spawn_on)),
        ended_(std::move(ended)) {}

  std::string_view name() const { return channel_name(channel_); }
  std::uint64_t open_count() const { return open_count_; }

  // Decides what one chunk of audio leads to; nothing is carried out yet.
  std::vector<StreamAction> handle_chunk(std::vector<float> chunk) {
    std::vector<StreamAction> actions;
    // Mode.
    const bool in_person = settings_.read([](const StreamSettings& s) { return s.in_person; });
    const bool continuous = in_person && channel_ == ChannelKind::Microphone;
    if (continuous != continuous_) {
      continuous_ = continuous;
      if (open_) {
        // The audio before the switch is not replayed to the next stream.
        pre_roll_.clear();
        actions.emplace_back(CloseAction{open_->id});
        open_.reset();
      }
      speaking_ = false;
    }
    // Clock.
    total_samples_ += chunk.size();
    const double t = seconds(total_samples_);

    if (!open_) {
      if (t < hold_until_) {
        append_trimmed(pre_roll_, chunk);
        return actions;
      }
      if (continuous_) {
        actions.emplace_back(open_stream(std::move(chunk)));
        return actions;
      }
    } else if (continuous_) {
      append_trimmed(open_->tail, chunk);
      actions.emplace_back(AudioAction{chunk, open_->id});
      if (t - open_from_ >= timings_.max_stream) close_open(actions);
      return actions;
    }

    // Voice activity.
    const bool speech = is_speech(chunk);
    bool stretch_ended = false;
    if (!speaking_) {
      if (speech) {
        speaking_ = true;
        speech_start_ = last_voice_ = t;
        actions.emplace_back(open_stream(std::move(chunk)));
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
      append_trimmed(pre_roll_, chunk);
    } else {
      append_trimmed(open_->tail, chunk);
      actions.emplace_back(AudioAction{std::move(chunk), open_->id});
    }
    if (stretch_ended) close_open(actions);
    return actions;
  }

  // Closes the open provider stream, if any: its last 0.3 s lead the next one.
  void close_open(std::vector<StreamAction>& actions) {
    if (!open_) return;
    pre_roll_ = std::move(open_->tail);
    actions.emplace_back(CloseAction{open_->id});
    open_.reset();
  }

  void dispatch(StreamAction action) {
    std::visit([this](auto& a) { dispatch_one(a); }, action);
  }

  // A connect task's report; open_count was lowered before.
  void handle_connection_ended(ConnectionEnded report) {
    senders_.erase(report.id);
    const bool was_open = open_ && open_->id == report.id;
    if (was_open) {
      pre_roll_ = std::move(open_->tail);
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

  void lower_open_count() {
    if (open_count_ > 0) --open_count_;
  }

 private:
  struct OpenStream {
    std::vector<float> tail;  // the last (at most) 0.3 s sent to it
    std::uint64_t id = 0;
  };

  OpenAction open_stream(std::vector<float> chunk) {
    std::vector<float> samples = std::move(pre_roll_);
    pre_roll_.clear();
    samples.insert(samples.end(), chunk.begin(), chunk.end());
    OpenStream open;
    open.id = next_id_++;
    const std::size_t tail = std::min(samples.size(), kPreRollSamples);
    open.tail.assign(samples.end() - static_cast<std::ptrdiff_t>(tail), samples.end());
    const double from = seconds(total_samples_) - seconds(samples.size());
    open_from_ = from;
    open_ = std::move(open);
    return OpenAction{std::move(samples), open_->id, from, continuous_};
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
    audio_tx.try_send(ConnectionAudio(pcm16_samples(open.samples)));
    senders_.insert_or_assign(open.id, std::move(audio_tx));
    ++open_count_;
    auto task = connect_(std::move(snapshot), open.id, open.from, stream_channel, std::move(voices), generation,
                         timings_, std::move(audio_rx), ended_, events_);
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
    it->second.try_send(ConnectionAudio(pcm16_samples(audio.samples)));
  }

  void dispatch_one(CloseAction& close) {
    auto it = senders_.find(close.id);
    if (it == senders_.end()) return;
    it->second.try_send(ConnectionAudio(FinishMark{}));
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
  base::Sender<ConnectionEnded> ended_;  // each connect task gets a copy

  std::vector<float> pre_roll_;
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

asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings, base::Receiver<std::vector<float>> audio,
                                               base::Sender<SessionEvent> events, StreamTimings timings,
                                               ChannelKind channel, ConnectFunction connect) {
  const auto executor = co_await asio::this_coro::executor;
  auto [ended_tx, ended_rx] = base::make_channel<ConnectionEnded>();
  StreamTask task(std::move(settings), std::move(events), timings, channel, std::move(connect),
                  connect_executor(executor), std::move(ended_tx));

  base::Select select;
  for (;;) {
    const auto which = co_await select.wait(audio, ended_rx);
    if (!which) break;
    if (*which == 0) {
      auto chunk = audio.try_recv();
      if (!chunk) break;  // the audio has ended
      for (auto& action : task.handle_chunk(std::move(*chunk))) task.dispatch(std::move(action));
    } else if (auto report = ended_rx.try_recv()) {
      task.lower_open_count();
      task.handle_connection_ended(std::move(*report));
    }
  }
  audio.close();

  // Close the open provider stream at once and wait for every connect task to report.
  std::vector<StreamAction> last;
  task.close_open(last);
  for (auto& action : last) task.dispatch(std::move(action));
  while (task.open_count() > 0) {
    auto report = co_await ended_rx.async_recv();
    if (!report) break;
    task.lower_open_count();
    task.handle_connection_ended(std::move(*report));
  }
  base::log::info(log_targets::transcription_stream, "{}: cloud transcription finished", task.name());
}

asio::awaitable<void> run_transcription_stream(StreamSettingsReader settings, base::Receiver<std::vector<float>> audio,
                                               base::Sender<SessionEvent> events, StreamTimings timings,
                                               ChannelKind channel) {
  return run_transcription_stream(std::move(settings), std::move(audio), std::move(events), timings, channel,
                                  ConnectFunction(run_stream_connection));
}

}  // namespace brunq::transcription

// Provider messages per second through parse_provider_message against a plain nlohmann::json::parse of the same
// texts, in the same run. Each provider gets a recorded-like sequence of messages in the shapes the services send
// (Deepgram: growing interim results, finals and speech-final cuts with word details and metadata; Soniox: final
// tokens first, then the non-final rest, with confidence, language and speaker). Counters: messages per second of
// both, and the ratio parse_provider_message / plain parse (1 would be no cost beyond the JSON parse itself).
// Goal: at least 0.67 (a message takes at most 1.5 times its plain parse).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "transcription/provider_message.h"
#include "transcription/room_voices.h"
#include "transcription/transcript_builder.h"

namespace {

using namespace brunq::transcription;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Both sequences index these 21 words modulo the list's size, so a growing word counter wraps
// round: word 21 is "so" again.
const std::vector<std::string> kWords = {"so",  "the",     "plan",   "for",     "next", "week", "is",
                                         "to",  "finish",  "the",    "review",  "and",  "then", "ship",
                                         "the", "release", "before", "friday.", "does", "that", "work?"};

ordered_json deepgram_result(std::size_t from, std::size_t count, double start, bool is_final, bool speech_final) {
  ordered_json words = ordered_json::array();
  std::string transcript;
  double t = start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& w = kWords[(from + i) % kWords.size()];
    words.push_back({{"word", w},
                     {"start", t},
                     {"end", t + 0.3},
                     {"confidence", 0.97},
                     {"punctuated_word", w},
                     {"speaker", 0},
                     {"language", "en"}});
    transcript += (i ? " " : "") + w;
    t += 0.35;
  }
  // nlohmann turns a brace list into an object only when every element is a pair that begins with
  // a string. So {0, 1} stays an array, and the extra braces under "alternatives" make an array
  // holding one object.
  return {{"type", "Results"},
          {"channel_index", {0, 1}},
          {"duration", t - start},
          {"start", start},
          {"is_final", is_final},
          {"speech_final", speech_final},
          {"channel",
           {{"alternatives",
             {{{"transcript", transcript}, {"confidence", 0.97}, {"words", words}, {"languages", {"en"}}}}}}},
          {"metadata",
           {{"request_id", "5f0b2c1e-8a4d-4e0f-9a51-2d3c4b5a6e7f"},
            {"model_info", {{"name", "2-general-nova"}, {"version", "2024-01-18.26916"}, {"arch", "nova-2"}}},
            {"model_uuid", "c0d1a568-ce81-4fea-97e7-bd45cb1fdf3c"}}},
          {"from_finalize", false}};
}

// Each utterance is three parts of five words: four interims and a final per part, then one
// UtteranceEnd. That is 3 * 5 + 1 = 16 messages, 640 over the 40 utterances. Only the third part's
// final is speech-final.
std::vector<std::string> deepgram_sequence() {
  std::vector<std::string> out;
  double start = 0.0;
  std::size_t word = 0;
  for (int utterance = 0; utterance < 40; ++utterance) {
    for (int part = 0; part < 3; ++part) {
      // The interims repeat the same words from the same start, one word longer each time; `word`
      // and `start` move on only after the final.
      for (std::size_t n = 1; n <= 4; ++n) out.push_back(deepgram_result(word, n, start, false, false).dump());
      out.push_back(deepgram_result(word, 5, start, true, part == 2).dump());
      word += 5;
      start += 5 * 0.35;
    }
    // `start` has already moved past the third part here, so the first utterance reports 3 * 1.75
    // = 5.25.
    out.push_back(R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":)" + std::to_string(start) + "}");
  }
  return out;
}

// A token's times follow from its index alone, so a word keeps its times when it comes back as
// final: token 2 is always 700 to 1000 ms. The speaker changes every 20 tokens.
ordered_json soniox_token(std::size_t i, bool is_final) {
  const std::string text = " " + kWords[i % kWords.size()];
  const auto start = static_cast<std::int64_t>(i * 350);
  return {{"text", text},        {"start_ms", start}, {"end_ms", start + 300},
          {"confidence", 0.96},  {"language", "en"},  {"speaker", i % 40 < 20 ? "1" : "2"},
          {"is_final", is_final}};
}

std::vector<std::string> soniox_sequence() {
  std::vector<std::string> out;
  std::size_t finals = 0;
  for (int m = 0; m < 600; ++m) {
    ordered_json tokens = ordered_json::array();
    // Every third message settles two tokens. Message 0 has tokens 0 and 1 final and 2 to 7 open,
    // messages 1 and 2 repeat 2 to 7, and message 3 makes 2 and 3 final.
    const std::size_t new_finals = m % 3 == 0 ? 2 : 0;
    for (std::size_t k = 0; k < new_finals; ++k) tokens.push_back(soniox_token(finals + k, true));
    // Must come between the two loops, so that the open tokens begin right after the new finals.
    finals += new_finals;
    for (std::size_t k = 0; k < 6; ++k) tokens.push_back(soniox_token(finals + k, false));
    if (m % 60 == 59) tokens.push_back({{"text", "<end>"}, {"is_final", true}});
    // The settled audio ends at the last final token's slot, 700 ms after message 0. The total
    // adds 2100 ms, the six open tokens at 350 ms each.
    const auto proc = static_cast<std::int64_t>(finals * 350);
    out.push_back(
        ordered_json{{"tokens", tokens}, {"final_audio_proc_ms", proc}, {"total_audio_proc_ms", proc + 2100}}.dump());
  }
  out.push_back(R"({"tokens":[],"final_audio_proc_ms":210000,"total_audio_proc_ms":210000,"finished":true})");
  return out;
}

void run(benchmark::State& state, const char* measure, const std::vector<std::string>& messages,
         const std::function<TranscriptBuilder()>& make) {
  double t_ours = 0, t_plain = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    // Made anew for each pass and before `t0`, so building it is not timed.
    TranscriptBuilder builder = make();
    const auto t0 = Clock::now();
    for (const auto& m : messages) sink += parse_provider_message(builder, m).segments.size();
    const auto t1 = Clock::now();
    for (const auto& m : messages) {
      // With exceptions off, bad text would give a discarded value instead of throwing. Freeing
      // `j` falls inside the timed stretch.
      auto j = nlohmann::json::parse(m, nullptr, false);
      sink += j.size();
      benchmark::DoNotOptimize(j);
    }
    const auto t2 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_plain += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  const double n = static_cast<double>(messages.size()) * static_cast<double>(state.iterations());
  state.counters["brunq_msgs_per_s"] = n / t_ours;
  state.counters["plain_parse_msgs_per_s"] = n / t_plain;
  // Both sides handle the same messages, so the ratio of times equals the ratio of rates: 1.0 s
  // plain against 1.25 s ours gives 0.8.
  state.counters["ratio_vs_plain_parse"] = t_plain / t_ours;
  brunq::bench::record(measure, n / t_ours, n / t_plain, "msgs/s", ">=0.67");
}

void BM_DeepgramMessages(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the texts are built once.
  static const auto messages = deepgram_sequence();
  run(state, "provider messages, Deepgram (vs a plain parse)", messages,
      [] { return make_deepgram_builder("en", 0.0, ChannelKind::Microphone); });
}

void BM_SonioxRoomMessages(benchmark::State& state) {
  static const auto messages = soniox_sequence();
  // One RoomVoices serves all passes of a call, and each pass's builder takes its own generation
  // from it.
  auto voices = std::make_shared<RoomVoices>();
  run(state, "provider messages, Soniox room (vs a plain parse)", messages,
      [voices] { return make_soniox_builder(0.0, ChannelKind::Room, voices, voices->next_generation()); });
}

// The time the library prints covers both sides together; the separate figures are in the
// counters.
BENCHMARK(BM_DeepgramMessages)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SonioxRoomMessages)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();

/*
 * Checks how stream settings turn into what a provider connection uses: the URL, the configuration
 * text, the keep-alive and close messages, and the byte frames that audio is cut into. For
 * Deepgram the options travel as query pairs in the URL; for Soniox the URL stays as given and the
 * options go into a JSON text. The parts are tested alone first, then together through
 * connection_settings. Expected strings are exact, so the order of keys and the encoding count as
 * much as the values.
 */
#include "transcription/connection_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcription/websocket_connection.h"

namespace brunq::transcription {
namespace {

// The full set of eight pairs, in the order they are added to a URL that has none of them. Its
// last pair also shows that an empty language list gives en.
const std::string kAllPairs =
    "encoding=linear16&sample_rate=16000&channels=1&interim_results=true&endpointing=300&smart_format=true&"
    "punctuate=true&language=en";

struct UrlCase {
  std::string url;
  std::vector<std::string> languages;
  std::string expected;
};

TEST(DeepgramStreamUrl, AddsOnlyTheMissingPairsInTableOrder) {
  const std::vector<UrlCase> cases = {
      {"wss://api.example.com/v1/listen", {}, "wss://api.example.com/v1/listen?" + kAllPairs},
      // Normal form: scheme and host lower-cased, the default port dropped, an empty path becomes "/".
      {"WSS://API.Example.com:443", {"en"}, "wss://api.example.com/?" + kAllPairs},
      {"ws://127.0.0.1:80/listen", {}, "ws://127.0.0.1/listen?" + kAllPairs},
      {"wss://h:8443/listen", {}, "wss://h:8443/listen?" + kAllPairs},
      // An existing query keeps its values; "&" before the first added pair.
      {"wss://h/listen?language=de&endpointing=10&model=nova",
       {"fr"},
       "wss://h/listen?language=de&endpointing=10&model=nova&encoding=linear16&sample_rate=16000&channels=1&"
       "interim_results=true&smart_format=true&punctuate=true"},
      // Existing keys are form-decoded: "smart%5Fformat" names smart_format, "interim+results" another key.
      {"wss://h/l?smart%5Fformat=false&interim+results=x",
       {},
       "wss://h/l?smart%5Fformat=false&interim+results=x&encoding=linear16&sample_rate=16000&channels=1&"
       "interim_results=true&endpointing=300&punctuate=true&language=en"},
      // An empty query: no "&" in front.
      {"wss://h/l?", {}, "wss://h/l?" + kAllPairs},
      // All eight present: nothing added.
      {"wss://h/l?" + kAllPairs, {"de"}, "wss://h/l?" + kAllPairs},
      // Added values are form-encoded.
      {"wss://h/l?encoding=a&sample_rate=b&channels=c&interim_results=d&endpointing=e&smart_format=f&punctuate=g",
       {"zh Hant/x~*-._"},
       "wss://h/l?encoding=a&sample_rate=b&channels=c&interim_results=d&endpointing=e&smart_format=f&"
       "punctuate=g&language=zh+Hant%2Fx%7E*-._"},
      // Unparseable: unchanged.
      {"wss://h/l s?x=1", {}, "wss://h/l s?x=1"},
      {"not a url", {}, "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deepgram_stream_url(c.url, stream_language(c.languages)), c.expected) << c.url;
  }
}

struct SonioxCase {
  StreamSettings settings;
  std::string expected;
};

// Leaves the URL and the token at their defaults, as the expected JSON contains neither.
StreamSettings soniox(std::string model, std::vector<std::string> languages, std::vector<std::string> terms,
                      bool in_person) {
  StreamSettings s;
  s.provider = TranscriptionProvider::Soniox;
  s.model = std::move(model);
  s.languages = std::move(languages);
  s.terms = std::move(terms);
  s.in_person = in_person;
  return s;
}

// In the last case " Acme " is trimmed, "acme" falls away as the same term in another case, and
// the empty term is dropped. The language hints lose their empty and repeated entries in the same
// way; with no languages the key is left out. In-person mode turns endpoint detection off and adds
// speaker diarization.
TEST(SonioxConfig, ExactCompactBytesInTableOrder) {
  const std::vector<SonioxCase> cases = {
      {soniox("m", {}, {}, false),
       R"({"audio_format":"pcm_s16le","context":{"terms":["Brunq"]},"enable_endpoint_detection":true,)"
       R"("enable_language_identification":true,"model":"m","num_channels":1,"sample_rate":16000})"},
      {soniox("m", {}, {}, true),
       R"({"audio_format":"pcm_s16le","context":{"terms":["Brunq"]},"enable_endpoint_detection":false,)"
       R"("enable_language_identification":true,"enable_speaker_diarization":true,"model":"m","num_channels":1,)"
       R"("sample_rate":16000})"},
      {soniox("", {"", "de", "de", "en"}, {" Acme ", "acme", "", "Brunq", "Say \"hi\"\\"}, false),
       R"({"audio_format":"pcm_s16le","context":{"terms":["Acme","Brunq","Say \"hi\"\\"]},)"
       R"("enable_endpoint_detection":true,"enable_language_identification":true,"language_hints":["de","en"],)"
       R"("model":"","num_channels":1,"sample_rate":16000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(soniox_config(c.settings), c.expected);
}

TEST(ContextTerms, StopsAtFiveHundredWithoutTheProductName) {
  std::vector<std::string> terms;
  for (int i = 0; i < 600; ++i) terms.push_back("t" + std::to_string(i));
  auto out = context_terms(terms);
  // The first 500 of the 600 distinct terms are kept in order, t0 to t499. The size is asserted
  // first because back() needs a list that is not empty.
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.back(), "t499");
}

TEST(ConnectionSettingsFor, EachProvider) {
  StreamSettings d;
  d.url = "wss://h/l";
  d.token = "k";
  // The empty entry is skipped, so the URL below ends in language=de.
  d.languages = {"", "de"};
  auto dg = connection_settings(d);
  EXPECT_EQ(dg.url, "wss://h/l?encoding=linear16&sample_rate=16000&channels=1&interim_results=true&endpointing=300&"
                    "smart_format=true&punctuate=true&language=de");
  EXPECT_EQ(dg.config, std::nullopt);
  EXPECT_EQ(dg.keepalive, R"({"type":"KeepAlive"})");
  EXPECT_EQ(dg.close, R"({"type":"CloseStream"})");

  auto s = d;
  s.provider = TranscriptionProvider::Soniox;
  // The capital H and the query must come back untouched, whereas a Deepgram URL would have its
  // host lower-cased and pairs added.
  s.url = "wss://H/x?A=1";
  auto sx = connection_settings(s);
  EXPECT_EQ(sx.url, "wss://H/x?A=1");
  EXPECT_TRUE(sx.config.has_value());
  EXPECT_EQ(sx.keepalive, R"({"type":"keepalive"})");
  EXPECT_EQ(sx.close, "");
  EXPECT_EQ(sx.token, "k");
}

TEST(SplitAudioFrames, WholeFramesUnlessFlushing) {
  std::vector<std::int16_t> pending(1920 * 2 + 5);
  // Each sample holds its own index, so a frame's first bytes tell where it was cut. Sample 0 is
  // -2 instead, to check the bytes of a negative value; the cast brings it back to -2 after the
  // conditional has made it unsigned.
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = static_cast<std::int16_t>(i == 0 ? -2 : i);
  // A frame is 1920 samples, or 3840 bytes, so 3845 samples give two frames. The five left over
  // stay in `pending` for the next call.
  auto frames = split_audio_frames(pending, false);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 3840u);
  EXPECT_EQ(frames[0][0], 0xfe);  // -2, little-endian
  EXPECT_EQ(frames[0][1], 0xff);
  // 1920 is 0x0780, so the bytes are 0x80 and 0x07: the second frame starts right after the first.
  EXPECT_EQ(frames[1][0], 1920 & 0xff);
  EXPECT_EQ(frames[1][1], 1920 >> 8);
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending[0], 3840);

  // Flushing sends the five remaining samples as a short frame of 10 bytes. Flushing again with
  // nothing pending gives no frame at all, not an empty one.
  auto last = split_audio_frames(pending, true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].size(), 10u);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(split_audio_frames(pending, true).empty());
}

TEST(LoopbackHost, OnlyThisComputer) {
  // The whole 127.x.x.x range counts, as does the IPv6 address with or without brackets, and the
  // name in any case.
  for (const char* host : {"127.0.0.1", "127.200.0.9", "::1", "[::1]", "localhost", "LocalHost"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "::2", "0.0.0.0", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace brunq::transcription

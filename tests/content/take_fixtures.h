// Small pieces shared by the take tests: take files written with the real writer (and cut as a stopped program
// leaves them), the files of a folder, and an encoder that copies its input, so that what it was given can be
// read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "native/m4a_encoder.h"
#include "native/recording_wav.h"

namespace brunq::content::test {

inline void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  auto writer = native::create_recording_wav(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(samples));
  ASSERT_TRUE(writer->finalize());
}

// `seconds` of a steady sample at 48000 Hz.
inline std::vector<std::int16_t> seconds_of(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 48000), 1000);
}

// Puts back the sizes an unfinished header carries (both 0): what a take holds after the program stopped mid-take.
inline void cut(const std::filesystem::path& wav) {
  std::fstream f(wav, std::ios::in | std::ios::out | std::ios::binary);
  const char zero[4] = {0, 0, 0, 0};
  f.seekp(4);
  f.write(zero, 4);
  f.seekp(40);
  f.write(zero, 4);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Copies the WAV to the output. An input whose name ends with `fail_for` is refused; one that ends with
// `unreadable_for` gets a folder in place of its output, which exists but cannot be read as a file.
class CopyingEncoder final : public native::M4aEncoder {
 public:
  void fail_for(std::string suffix) {
    std::lock_guard g(mutex_);
    fail_for_ = std::move(suffix);
  }
  void unreadable_for(std::string suffix) {
    std::lock_guard g(mutex_);
    unreadable_for_ = std::move(suffix);
  }
  std::vector<std::filesystem::path> inputs() const {
    std::lock_guard g(mutex_);
    return inputs_;
  }

  std::expected<void, native::NativeError> encode_m4a(const std::filesystem::path& input,
                                                      const std::filesystem::path& output) override {
    std::lock_guard g(mutex_);
    inputs_.push_back(input);
    const std::string name = input.filename().string();
    if (!fail_for_.empty() && name.ends_with(fail_for_))
      return std::unexpected(native::NativeError::audio("recording: encoder refused " + name));
    if (!unreadable_for_.empty() && name.ends_with(unreadable_for_)) {
      std::filesystem::create_directories(output);
      return {};
    }
    std::error_code ec;
    std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(native::NativeError::audio("recording: " + ec.message()));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::string fail_for_;
  std::string unreadable_for_;
  std::vector<std::filesystem::path> inputs_;
};

}  // namespace brunq::content::test

// Spoken test audio: espeak-ng speaking a text into a WAV file.
#pragma once

#include <filesystem>
#include <string>

namespace brunq::test {

// Writes espeak-ng's voice speaking `text`, followed by 1.5 s of silence (so an utterance ends before a looped
// file starts again), into `wav`. False when espeak-ng fails or writes nothing.
bool speak_to_wav(const std::filesystem::path& wav, const std::string& text);

}  // namespace brunq::test

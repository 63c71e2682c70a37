// Whether the system lets this program use the microphone: the stored consent values, and the platform's own
// refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::native {

// Where a consent value is kept: the machine-wide store or the current user's.
enum class ConsentRoot : std::uint8_t { LocalMachine, CurrentUser };

class MicrophoneConsent {
 public:
  virtual ~MicrophoneConsent() = default;

  // The text stored as the consent value under `subkey` of `root`, exactly as stored; none when there is no
  // such value or it can't be read. Never fails.
  virtual std::optional<std::string> read_consent_value(ConsentRoot root, std::string_view subkey) = 0;

  // True when the platform itself refuses this program the microphone. A probe that can't tell (nothing to
  // ask, no answer in time) is no refusal.
  virtual bool platform_denies() = 0;
};

}  // namespace brunq::native

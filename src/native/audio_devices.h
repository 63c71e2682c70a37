// The input devices the microphone picker lists; their names are the names start_microphone accepts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  // The name of the system's default input device; none when there is none or its name can't be read.
  virtual std::optional<std::string> default_input_name() = 0;

  // The names of the active input devices in the system's order, skipping devices whose name can't be read
  // (two devices may share a name). A failed enumeration gives Audio
  // "A backend-specific error has occurred: {}" with the system's description.
  virtual std::expected<std::vector<std::string>, NativeError> input_device_names() = 0;
};

}  // namespace brunq::native

// The error of the recording road (starting a recording, opening a take): which part failed, so that a caller
// tells a refusal of the service from a device or disk failure without reading the text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/api_error.h"

namespace brunq::recorder {

enum class RecordingErrorKind {
  service,  // the service refused or answered in a way the start cannot use; `service` holds its error
  device,   // an audio device or the recording's audio thread could not be started
  file,     // a folder, audio file or take record could not be set up on disk
  state,    // the recorder refuses in its state: already recording, not recording, an update installing
};

struct RecordingError {
  // A failed service call is the service's refusal, so BRUNQ_CO_TRY passes one up as it is.
  RecordingError(api::ApiError error)  // NOLINT(google-explicit-constructor)
      : kind(RecordingErrorKind::service), message(error.message), service(std::move(error)) {}
  RecordingError(RecordingErrorKind kind, std::string message) : kind(kind), message(std::move(message)) {}

  RecordingErrorKind kind;
  std::string message;
  std::optional<api::ApiError> service;  // kind service only

  bool operator==(const RecordingError&) const = default;
};

// The form the commands answer with: the service's error as it came, otherwise the message alone (no code,
// status 0).
inline api::ApiError to_api_error(const RecordingError& error) {
  if (error.service) return *error.service;
  return api::ApiError{error.message, std::nullopt, 0};
}

}  // namespace brunq::recorder

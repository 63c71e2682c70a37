// The running meeting's notebook: the free text typed beside the live transcript, kept in one shared state,
// written to the meeting's `meeting_notes` row and sent to the service at "/meetings/{id}/notebook".
//
// Lock order: the notebook lock first, then the library's connection lock (taken inside the store's
// operations). The notebook lock is never held while an event is emitted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "base/async_mutex.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::core {
class AppState;
class CommandRegistry;
}  // namespace brunq::core
namespace brunq::host {
class EventSink;
}

namespace brunq::content {

inline constexpr std::string_view kNotebookEvent = "brunq://notebook";

struct Notebook {
  std::string text;                       // as the user last wrote it
  std::string synced;                     // what the service is known to hold
  std::optional<std::string> meeting_id;  // none: no notebook loaded
  std::int64_t revision = 0;              // the service's revision that `synced` corresponds to
  bool operator==(const Notebook&) const = default;
};

// The notebook behind a FIFO async lock, which may be held across a service request.
class NotebookSlot {
 public:
  class Guard {
   public:
    Notebook& operator*() const { return *value_; }
    Notebook* operator->() const { return value_; }

   private:
    friend class NotebookSlot;
    Guard(base::AsyncMutex::Lock lock, Notebook* value) : lock_(std::move(lock)), value_(value) {}
    base::AsyncMutex::Lock lock_;
    Notebook* value_;
  };

  boost::asio::awaitable<Guard> lock();
  // How many wait for the notebook now.
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  base::AsyncMutex mutex_;
  Notebook value_;
};

// "/meetings/{id}/notebook", the id percent-encoded as one path segment.
std::string notebook_path(std::string_view meeting_id);
// An answer's `text` when it is a JSON string, else `fallback`; an answer that is no object gives `fallback`.
std::string answer_text(const nlohmann::json& answer, std::string_view fallback);
// An answer's `revision` when it is an integer that fits a signed 64-bit value, else `fallback`.
std::int64_t answer_revision(const nlohmann::json& answer, std::int64_t fallback);
// The revision after a PUT whose answer named none; saturated rather than overflowing.
std::int64_t next_revision(std::int64_t sent);

// The meeting's notebook text: from the state when it holds this meeting, else loaded from the service (the
// lock is held across the GET). A failed load leaves the state as it was.
boost::asio::awaitable<std::expected<std::string, api::ApiError>> load_notebook(NotebookSlot& slot,
                                                                               api::ApiClient& client,
                                                                               std::string meeting_id);
// Sends the unsaved text of the loaded notebook (the lock is held across the PUT); nothing to send is a success.
boost::asio::awaitable<std::expected<void, api::ApiError>> push_notebook(NotebookSlot& slot, api::ApiClient& client);
// Back to the empty state: no meeting, no text, revision 0.
boost::asio::awaitable<void> reset_notebook(NotebookSlot& slot);

// The commands' bodies. `events` may be null (nothing is emitted). A write keeps the text in the notebook and
// its row before it is sent, also when the service cannot be reached to load the notebook first; a failed send
// is the write's error, and the row is sent later with the library's back-off.
boost::asio::awaitable<std::expected<std::string, api::ApiError>> notebook_read(core::AppState& state);
boost::asio::awaitable<std::expected<void, api::ApiError>> notebook_write(core::AppState& state,
                                                                          std::shared_ptr<host::EventSink> events,
                                                                          std::string text,
                                                                          std::optional<std::string> from);

void register_notebook_commands(core::CommandRegistry& registry);

}  // namespace brunq::content

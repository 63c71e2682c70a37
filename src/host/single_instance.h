// One running instance per user. The first instance listens on a Unix socket in $XDG_RUNTIME_DIR (mode
// 0600); a later start connects, hands over its arguments as a JSON array of strings and exits. Both ends
// check the other's user id (SO_PEERCRED); messages are bounded in size and time.
//
//   auto claim = host::SingleInstance::claim(host::SingleInstance::socket_path(app_id), args);
//   if (claim.handed_over) return 0;                  // the running instance has our arguments
//   if (claim.instance) claim.instance->start();      // answers at once; launches are held from here
//   ... build host and backend ...
//   if (claim.instance) claim.instance->deliver_to([&](std::vector<std::string> args) {
//     host.post([=] { handlers.second_launch(args, ""); });
//   });
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brunq::host {

class SingleInstance {
 public:
  using OnLaunch = std::function<void(std::vector<std::string> args)>;

  static constexpr std::size_t kMaxMessage = 64 * 1024;
  static constexpr std::size_t kMaxArgs = 256;

  // <runtime dir>/<app id>.sock; fails with why when there is no runtime folder to trust (base::runtime_dir).
  static std::expected<std::filesystem::path, std::string> socket_path(std::string_view app_id);

  struct Claim {
    bool handed_over = false;                  // another instance runs and took the arguments: exit now
    std::unique_ptr<SingleInstance> instance;  // we are the running instance (call start)
    std::optional<std::string> error;          // neither: why (the caller decides whether to run alone)
  };
  // `peer_uid` is the user id the other end must have (the real user id unless a test injects another).
  static Claim claim(const std::filesystem::path& socket, const std::vector<std::string>& args,
                     std::optional<uid_t> peer_uid = std::nullopt);
  struct HandOverError {
    bool nobody_listens = false;  // no instance answers on the socket (none there, or none accepting yet)
    std::string why;
  };
  // Only the hand-over part of `claim`: never listens. Fails with why when no instance took the arguments
  // (none answers on `socket`, it belongs to another user, it did not take them).
  static std::expected<void, HandOverError> hand_over(const std::filesystem::path& socket,
                                                      const std::vector<std::string>& args,
                                                      std::optional<uid_t> peer_uid = std::nullopt);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting hand-overs on a thread of its own. Each one is answered as soon as it is read; until
  // `deliver_to` names where launches go, they are held in their order of arrival.
  void start();
  // Passes the held launches to `on_launch`, in order, then each later one as it arrives. `on_launch` runs on
  // the accepting thread (the held ones on the caller's).
  void deliver_to(OnLaunch on_launch);
  // deliver_to, then start.
  void start(OnLaunch on_launch);
  bool started() const { return thread_.joinable(); }

  // Parses a hand-over message: a JSON array of at most kMaxArgs strings.
  static std::optional<std::vector<std::string>> parse_message(std::string_view text);

 private:
  SingleInstance(int fd, std::filesystem::path path, uid_t peer_uid);
  void serve();
  void serve_one(int client);
  void launched(std::vector<std::string> args);

  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  uid_t peer_uid_;
  std::mutex launches_mutex_;
  OnLaunch on_launch_;                             // guarded by launches_mutex_
  std::vector<std::vector<std::string>> held_;     // guarded by launches_mutex_
  std::thread thread_;
};

}  // namespace brunq::host

/*
 * Makes a later start pass its arguments to the instance already running. A claim first tries to
 * connect and hand over; only when nobody answers does it clear a leftover socket file, bind and
 * listen. The listening side runs one thread that takes connections one at a time, checks the
 * peer's user, reads a JSON array up to end of stream, passes it on and answers "ok". Launches are
 * held under a mutex until a receiver is named, so accepting can begin before the program is
 * ready.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/paths.h"
#include "base/thread_name.h"
#include "host/log_targets.h"

namespace brunq::host {

namespace {

// The budget of a whole exchange, not of one call: each side turns it into one deadline that its
// reads and writes share.
constexpr int kTimeoutMs = 2000;

std::string errno_text(int e) { return std::strerror(e); }

// The path must fit with its terminating zero, hence `>=`: with Linux's 108-byte sun_path, 107
// bytes pass and 108 fail.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The kernel supplies these credentials, so they do not depend on anything the peer sends.
std::optional<uid_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls cannot stretch the wait. Less than a whole
    // millisecond left rounds down to zero and counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE would by
    // default end the process. A send may take only part of the data, so the loop goes on with the
    // rest.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side; none on time-out, error or more than `limit` bytes.
std::optional<std::string> read_all(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // End of stream is the only successful way out, so the sender must shut down or close its
    // side.
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Only `no_instance` lets a claim go on to bind; `refused` ends it with the reason in `why`.
enum class Connect { handed_over, no_instance, refused };

Connect try_hand_over(const sockaddr_un& addr, const std::vector<std::string>& args, uid_t peer_uid,
                      std::string& why) {
  // Non-blocking, so that waiting happens in wait_fd, where the deadline applies, and not inside
  // send or recv.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = errno_text(errno);
    return Connect::refused;
  }
  auto close_fd = [&] { close(fd); };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close_fd();
    // ENOENT means there is no socket file; ECONNREFUSED means the file is there but nothing
    // listens on it.
    if (e == ENOENT || e == ECONNREFUSED) return Connect::no_instance;
    why = errno_text(e);
    return Connect::refused;
  }
  // Checked before anything is sent, so the arguments do not reach another user's process.
  auto owner = peer_uid_of(fd);
  if (!owner || *owner != peer_uid) {
    close_fd();
    why = "the running instance's socket belongs to another user";
    return Connect::refused;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  // Arguments may hold bytes that are not UTF-8; `replace` substitutes them, where the default
  // handler would throw.
  std::string message = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The same limits the receiver applies, tested here so that the caller gets a precise reason.
  if (message.size() > SingleInstance::kMaxMessage || args.size() > SingleInstance::kMaxArgs) {
    close_fd();
    why = "the arguments are too long to hand over";
    return Connect::refused;
  }
  bool sent = write_all(fd, message, deadline);
  // Ends our direction only. The receiver reads to end of stream, so without this both sides would
  // wait for each other until the deadline; the answer still comes back the other way.
  if (sent) shutdown(fd, SHUT_WR);
  auto ack = sent ? read_all(fd, 16, deadline) : std::nullopt;
  close_fd();
  if (!ack || *ack != "ok") {
    why = "the running instance did not take the arguments";
    return Connect::refused;
  }
  return Connect::handed_over;
}

}  // namespace

std::expected<std::filesystem::path, std::string> SingleInstance::socket_path(std::string_view app_id) {
  auto dir = base::runtime_dir();
  if (!dir) return std::unexpected("no private runtime folder: " + dir.error());
  return *dir / (std::string(app_id) + ".sock");
}

// Takes over a socket that is already listening. The pipe lets the destructor interrupt a poll
// that has no time-out.
SingleInstance::SingleInstance(int fd, std::filesystem::path path, uid_t peer_uid)
    : fd_(fd), path_(std::move(path)), peer_uid_(peer_uid) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char b = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  // Closed only after the join, since the thread polls these descriptors.
  close(fd_);
  for (int f : wake_)
    if (f >= 0) close(f);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

SingleInstance::Claim SingleInstance::claim(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                            std::optional<uid_t> peer_uid) {
  Claim claim;
  uid_t uid = peer_uid.value_or(getuid());
  sockaddr_un addr{};
  if (!make_address(socket, addr)) {
    claim.error = "the socket path is too long";
    return claim;
  }
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);

  // Twice: a start that loses the race to bind finds the winner on its second look.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string why;
    switch (try_hand_over(addr, args, uid, why)) {
      case Connect::handed_over: claim.handed_over = true; return claim;
      case Connect::refused: claim.error = why; return claim;
      case Connect::no_instance: break;
    }
    // A socket file nobody answers on is left from a run that ended abruptly; only ours may be removed.
    struct stat st{};
    // lstat does not follow links, so a symbolic link at this path is judged as itself and
    // refused, not its target.
    if (lstat(socket.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
        claim.error = "the socket path is taken by a file that is not ours";
        return claim;
      }
      unlink(socket.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      claim.error = errno_text(errno);
      return claim;
    }
    // 0777 without 0177 leaves 0600. The mask belongs to the whole process, so it is put back
    // right after bind.
    mode_t old = umask(0177);  // the socket file is created 0600
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int e = errno;
    umask(old);
    // From listen on, the kernel queues connections, so a later start can connect before `start`
    // runs and waits for its answer within its own time limit.
    if (rc == 0 && listen(fd, 8) == 0) {
      claim.instance.reset(new SingleInstance(fd, socket, uid));
      return claim;
    }
    close(fd);
    if (e != EADDRINUSE) {
      claim.error = errno_text(e);
      return claim;
    }
  }
  claim.error = "another start is claiming the socket";
  return claim;
}

// Creates no folder, removes no file and binds nothing. `nobody_listens` separates an absent
// instance from one that refused.
std::expected<void, SingleInstance::HandOverError> SingleInstance::hand_over(const std::filesystem::path& socket,
                                                                            const std::vector<std::string>& args,
                                                                            std::optional<uid_t> peer_uid) {
  sockaddr_un addr{};
  if (!make_address(socket, addr)) return std::unexpected(HandOverError{.why = "the socket path is too long"});
  std::string why;
  switch (try_hand_over(addr, args, peer_uid.value_or(getuid()), why)) {
    case Connect::handed_over: return {};
    case Connect::no_instance:
      return std::unexpected(HandOverError{.nobody_listens = true, .why = "nothing answers on " + socket.string()});
    case Connect::refused: break;
  }
  return std::unexpected(HandOverError{.why = why});
}

// Parses without exceptions. `["a","b"]` gives two strings and `[]` an empty list, which is still
// a valid launch; `["a",1]` gives none, as one wrong item rejects the whole message.
std::optional<std::vector<std::string>> SingleInstance::parse_message(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array() || v.size() > kMaxArgs) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Call once per instance: assigning over a running std::thread terminates the program.
void SingleInstance::start() {
  thread_ = std::thread([this] {
    base::set_current_thread_name("brunq-instance");
    serve();
  });
}

void SingleInstance::start(OnLaunch on_launch) {
  deliver_to(std::move(on_launch));
  start();
}

// Replays under the lock, so a launch arriving meanwhile waits and keeps its place after the held
// ones. `on_launch` must not call deliver_to itself, as the mutex is not recursive. An empty
// function leaves launches held.
void SingleInstance::deliver_to(OnLaunch on_launch) {
  std::lock_guard g(launches_mutex_);
  on_launch_ = std::move(on_launch);
  if (!on_launch_) return;
  for (auto& args : held_) on_launch_(std::move(args));
  held_.clear();
}

void SingleInstance::launched(std::vector<std::string> args) {
  std::lock_guard g(launches_mutex_);
  if (on_launch_) {
    on_launch_(std::move(args));
    return;
  }
  base::log::debug(log_targets::single_instance, "single instance: a launch arrived during start-up; held");
  held_.push_back(std::move(args));
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      base::log::warn(log_targets::single_instance, "single instance: stopped listening: {}", errno_text(errno));
      return;
    }
    // Looked at before the listening socket, so a stop request wins over a waiting connection.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    // Clients are served in turn; a silent one delays the next until its deadline passes.
    serve_one(client);
    close(client);
  }
}

// The caller closes `client`. On the early returns nothing is written, so the other start reads an
// empty answer instead of "ok" and reports a refusal.
void SingleInstance::serve_one(int client) {
  auto uid = peer_uid_of(client);
  if (!uid || *uid != peer_uid_) {
    base::log::warn(log_targets::single_instance, "single instance: refused a hand-over from another user");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  auto text = read_all(client, kMaxMessage, deadline);
  auto args = text ? parse_message(*text) : std::nullopt;
  if (!args) {
    base::log::warn(log_targets::single_instance, "single instance: ignored a malformed hand-over");
    return;
  }
  // Handed on (or held) before the answer, so that the launch is queued by the time the other start ends.
  launched(std::move(*args));
  write_all(client, "ok", deadline);
}

}  // namespace brunq::host

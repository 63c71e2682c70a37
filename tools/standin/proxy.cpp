#include "standin/proxy.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/coroutine_frame_warning.h"
#include "standin/loopback.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Copies one direction until either side ends, then closes both.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// Whether answers are held, and up to where they are released; shared by every connection.
struct Holding {
  std::atomic<bool> on{false};
  std::atomic<std::uint64_t> read{0};  // reads of answers so far, held or not
  std::uint64_t released = 0;          // on the relay's thread
};

// What one connection's target sent back and is held.
struct HeldAnswers {
  std::shared_ptr<tcp::socket> target;
  std::shared_ptr<tcp::socket> client;
  std::deque<std::pair<std::uint64_t, std::string>> chunks;  // by read number
  bool writing = false;
  bool ended = false;  // the target ended: the connection closes once the held chunks are out
};

void close_both(HeldAnswers& held) {
  boost::system::error_code ignored;
  held.target->close(ignored);
  held.client->close(ignored);
}

// Writes the released chunks in order; one of these runs at a time per connection.
asio::awaitable<void> write_released(std::shared_ptr<HeldAnswers> held, std::shared_ptr<Holding> holding) {
  if (held->writing) co_return;
  held->writing = true;
  boost::system::error_code ec;
  while (!held->chunks.empty() && held->chunks.front().first < holding->released) {
    const std::string chunk = std::move(held->chunks.front().second);
    held->chunks.pop_front();
    co_await asio::async_write(*held->client, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      held->chunks.clear();
      held->ended = true;
      break;
    }
  }
  held->writing = false;
  if (held->ended && held->chunks.empty()) close_both(*held);
}

// Copies what the target sends back to the client: at once, or once released while answers are held. The first
// read of a connection (the answer to a handshake) is never held.
asio::awaitable<void> pump_answers(std::shared_ptr<HeldAnswers> held, std::shared_ptr<Holding> holding) {
  std::array<char, 16384> buffer;
  boost::system::error_code ec;
  for (bool first = true;; first = false) {
    const std::size_t n =
        co_await held->target->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::uint64_t number = holding->read.fetch_add(1);
    if ((first || !holding->on.load()) && held->chunks.empty()) {
      co_await asio::async_write(*held->client, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    held->chunks.emplace_back(number, std::string(buffer.data(), n));
    co_await write_released(held, holding);
  }
  held->ended = true;
  if (!held->writing && held->chunks.empty()) close_both(*held);
}

asio::awaitable<void> relay(tcp::socket client, std::uint16_t target_port, std::shared_ptr<Holding> holding,
                            std::shared_ptr<std::vector<std::weak_ptr<HeldAnswers>>> connections) {
  auto inbound = std::make_shared<tcp::socket>(std::move(client));
  auto outbound = std::make_shared<tcp::socket>(inbound->get_executor());
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), target_port);
  boost::system::error_code ec;
  co_await outbound->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client's socket closes with this frame
  const auto executor = inbound->get_executor();
  auto held = std::make_shared<HeldAnswers>();
  held->target = outbound;
  held->client = inbound;
  std::erase_if(*connections, [](const auto& c) { return c.expired(); });
  connections->push_back(held);
  asio::co_spawn(executor, pump(inbound, outbound), asio::detached);
  asio::co_spawn(executor, pump_answers(held, holding), asio::detached);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::uint16_t target_port, std::shared_ptr<Holding> holding,
                                 std::shared_ptr<std::vector<std::weak_ptr<HeldAnswers>>> connections) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket client = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(client), target_port, holding, connections),
                   asio::detached);
  }
}

}  // namespace

class LoopbackProxy::Impl {
 public:
  explicit Impl(std::uint16_t target) : target_port(target) {}

  // Every socket lives in a coroutine frame of `io`: destroying the context after its thread stopped closes
  // them all.
  struct Running {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // The relayed connections, on the relay's thread.
    std::shared_ptr<std::vector<std::weak_ptr<HeldAnswers>>> connections =
        std::make_shared<std::vector<std::weak_ptr<HeldAnswers>>>();
  };

  std::uint16_t target_port;
  std::shared_ptr<Holding> holding = std::make_shared<Holding>();
  std::uint16_t port = 0;
  std::unique_ptr<Running> running;
};

LoopbackProxy::LoopbackProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>(target_port)) {}

LoopbackProxy::~LoopbackProxy() { stop(); }

void LoopbackProxy::start() {
  if (impl_->running) return;
  auto running = std::make_unique<Impl::Running>();
  impl_->port = listen_on_loopback(running->acceptor, impl_->port);
  asio::co_spawn(running->io, accept_all(running->acceptor, impl_->target_port, impl_->holding, running->connections),
                 asio::detached);
  running->thread = std::thread([io = &running->io] { io->run(); });
  impl_->running = std::move(running);
}

void LoopbackProxy::stop() {
  if (!impl_->running) return;
  impl_->running->io.stop();
  impl_->running->thread.join();
  impl_->running.reset();
}

std::uint16_t LoopbackProxy::port() const { return impl_->port; }

void LoopbackProxy::hold_answers() { impl_->holding->on.store(true); }

std::uint64_t LoopbackProxy::answers_mark() const { return impl_->holding->read.load(); }

void LoopbackProxy::release_answers(std::uint64_t mark) {
  if (!impl_->running) return;
  std::promise<void> done;
  asio::post(impl_->running->io, [&, holding = impl_->holding, connections = impl_->running->connections] {
    holding->released = std::max(holding->released, mark);
    for (const auto& weak : *connections)
      if (auto held = weak.lock())
        asio::co_spawn(impl_->running->io, write_released(held, holding), asio::detached);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace brunq::standin

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

#include "standin/proxy.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <thread>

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

asio::awaitable<void> relay(tcp::socket client, std::uint16_t target_port) {
  auto inbound = std::make_shared<tcp::socket>(std::move(client));
  auto outbound = std::make_shared<tcp::socket>(inbound->get_executor());
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), target_port);
  boost::system::error_code ec;
  co_await outbound->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the client's socket closes with this frame
  const auto executor = inbound->get_executor();
  asio::co_spawn(executor, pump(inbound, outbound), asio::detached);
  asio::co_spawn(executor, pump(outbound, inbound), asio::detached);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::uint16_t target_port) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket client = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(client), target_port), asio::detached);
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
  };

  std::uint16_t target_port;
  std::uint16_t port = 0;
  std::unique_ptr<Running> running;
};

LoopbackProxy::LoopbackProxy(std::uint16_t target_port) : impl_(std::make_unique<Impl>(target_port)) {}

LoopbackProxy::~LoopbackProxy() { stop(); }

void LoopbackProxy::start() {
  if (impl_->running) return;
  auto running = std::make_unique<Impl::Running>();
  impl_->port = listen_on_loopback(running->acceptor, impl_->port);
  asio::co_spawn(running->io, accept_all(running->acceptor, impl_->target_port), asio::detached);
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

}  // namespace brunq::standin

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

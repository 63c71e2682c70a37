// A TCP relay on 127.0.0.1 to another loopback port, for outages in tests: stop() refuses new connections and
// cuts the relayed ones as a network outage would; start() serves again on the same port.
#pragma once

#include <cstdint>
#include <memory>

namespace brunq::standin {

class LoopbackProxy {
 public:
  explicit LoopbackProxy(std::uint16_t target_port);
  ~LoopbackProxy();  // stops
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // Listens (on the port of the first start, from the second on) and relays on a thread of its own. Throws
  // when it cannot bind.
  void start();
  // Closes the listener and every relayed connection; returns once they are closed.
  void stop();
  std::uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brunq::standin

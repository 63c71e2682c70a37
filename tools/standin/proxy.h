// A TCP relay on 127.0.0.1 to another loopback port, for outages in tests: stop() refuses new connections and
// cuts the relayed ones as a network outage would; start() serves again on the same port. It can also hold the
// answers, for a far end that is slow.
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

  // A far end that answers late: from now on what the target sends back is held, in order, until released,
  // but for its first answer on each connection (a handshake's). A connection the target ends is closed once
  // what was held of it has gone out.
  void hold_answers();
  // A mark of what the target has sent back so far (the reads of it, counted over every connection).
  std::uint64_t answers_mark() const;
  // Lets go of what was read before `mark`, in order; what was read since waits for a later mark.
  void release_answers(std::uint64_t mark);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brunq::standin

// A single-value cell: one current value under a reader/writer lock, with a version that every write raises.
//
// WatchCell<T>::make(initial) gives the writer handle; writer.reader() gives readers. The writer replaces the
// value or some of its fields under the write lock; readers copy under the read lock and never wait for a
// change. The cell lives as long as the writer or a reader does.
//   auto writer = base::WatchCell<Settings>::make(first);
//   auto reader = writer.reader();
//   writer.modify([&](Settings& s) { s.token = renewed; });
//   bool in_person = reader.read([](const Settings& s) { return s.in_person; });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace brunq::base {

template <typename T>
class WatchCell {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mutex;
    T value;
    std::uint64_t version = 0;
  };

 public:
  // A copy of the value together with the version it had.
  struct Snapshot {
    T value;
    std::uint64_t version = 0;
  };

  class Reader {
   public:
    Reader() = default;
    explicit operator bool() const { return static_cast<bool>(st_); }

    // A copy of the current value.
    T get() const { return read([](const T& v) { return v; }); }
    Snapshot snapshot() const {
      std::shared_lock g(st_->mutex);
      return Snapshot{st_->value, st_->version};
    }
    std::uint64_t version() const {
      std::shared_lock g(st_->mutex);
      return st_->version;
    }
    // Calls fn(const T&) under the read lock and answers its result (a field, say). fn must not keep the
    // reference.
    template <typename F>
    auto read(F&& fn) const -> std::invoke_result_t<F&, const T&> {
      std::shared_lock g(st_->mutex);
      return std::invoke(fn, std::as_const(st_->value));
    }

   private:
    friend class WatchCell;
    explicit Reader(std::shared_ptr<const State> st) : st_(std::move(st)) {}
    std::shared_ptr<const State> st_;
  };

  // The one handle that changes the value. Move-only: share it through a std::shared_ptr where several
  // holders write.
  class Writer {
   public:
    Writer() = default;
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    explicit operator bool() const { return static_cast<bool>(st_); }

    Reader reader() const { return Reader(st_); }
    T get() const { return reader().get(); }
    std::uint64_t version() const { return reader().version(); }

    // Replaces the whole value; answers the new version.
    std::uint64_t set(T value) {
      return modify([&](T& v) { v = std::move(value); });
    }
    // Calls fn(T&) under the write lock, then raises the version; answers the new version.
    template <typename F>
    std::uint64_t modify(F&& fn) {
      std::unique_lock g(st_->mutex);
      std::invoke(fn, st_->value);
      return ++st_->version;
    }

   private:
    friend class WatchCell;
    explicit Writer(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // A new cell holding `initial` at version 0.
  static Writer make(T initial) { return Writer(std::make_shared<State>(std::move(initial))); }
};

}  // namespace brunq::base

// The library connection with its prepared statements, and a borrowed statement that binds, steps and
// reads columns with the library's conversion rules. Internal to the store module.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/store.h"

namespace brunq::store {

StoreError error_of(sqlite3* db, int rc);
// The code of a write refused because the library was found damaged.
inline constexpr int kDamagedRefusal = -4;
// SQLite's answer for a malformed database file.
bool is_corruption(int rc);

// A cached statement in use; reset and unbound when it goes. A statement answered with the corruption code
// marks its connection damaged; once it is, statements that write fail before they run.
class Statement {
 public:
  Statement(Store::Connection* conn, sqlite3* db, sqlite3_stmt* stmt) : conn_(conn), db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::expected<void, StoreError> bind(int index, std::string_view text);
  // Binds the text in place, without a copy: it must stay valid until this Statement goes.
  std::expected<void, StoreError> bind_borrowed(int index, std::string_view text);
  std::expected<void, StoreError> bind(int index, std::int64_t value);
  std::expected<void, StoreError> bind(int index, const std::optional<std::string>& text);
  std::expected<void, StoreError> bind_bool(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  std::expected<void, StoreError> bind_null(int index);

  // True while a row is there, false once done.
  std::expected<bool, StoreError> step();
  // Runs the statement to its end.
  std::expected<void, StoreError> run();

  // Strict readers: a text must be TEXT, an integer INTEGER; NULL fails unless optional.
  std::expected<std::string, StoreError> text(int col) const;
  std::expected<std::optional<std::string>, StoreError> optional_text(int col) const;
  std::expected<std::int64_t, StoreError> integer(int col) const;
  std::expected<std::optional<std::int64_t>, StoreError> optional_integer(int col) const;
  // Any non-zero integer is true.
  std::expected<bool, StoreError> boolean(int col) const;
  // Lenient: a value that is not text reads as none.
  std::optional<std::string> lenient_text(int col) const;

 private:
  StoreError conversion(int col, std::string_view wanted) const;
  Store::Connection* conn_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

struct Store::Connection {
  explicit Connection(sqlite3* d) : db(d) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The prepared statement for this text, compiled on first use and kept while the connection lives.
  std::expected<Statement, StoreError> prepare(std::string_view sql);

  // The first time only: logs the damage as an error and leaves the marker that makes the next start set
  // the library aside. From then on nothing is written to it.
  void note_damage(const StoreError& e);
  std::atomic<bool> damaged{false};
  // Logs a write refused for the damage once per statement: a task that retries it says nothing new.
  void note_refusal(std::string_view sql);
  std::unordered_set<std::string> refusals_logged;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache;
};

}  // namespace brunq::store

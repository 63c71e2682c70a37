// The pieces every Store operation is written with: binding, running, reading rows, logging, and the
// lock taken around each operation. Internal to the store module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/coro.h"
#include "base/poisonable.h"
#include "store/statement.h"
#include "store/store.h"

namespace brunq::store::detail {

using Result = std::expected<void, StoreError>;

// Logs a library error of a write operation as "store: {}".
void warn(const StoreError& e);

// Binds the values in order to ?1, ?2, ... Texts are copied, or with Borrowed bound in place: only for values
// that stay valid until the statement goes.
template <bool Borrowed = false>
inline Result bind_all(Statement&, int) {
  return {};
}
template <bool Borrowed = false, typename T, typename... Rest>
Result bind_all(Statement& st, int index, T&& value, Rest&&... rest) {
  Result r;
  using V = std::decay_t<T>;
  const auto text = [&](std::string_view s) { return Borrowed ? st.bind_borrowed(index, s) : st.bind(index, s); };
  if constexpr (std::is_same_v<V, bool>)
    r = st.bind_bool(index, value);
  else if constexpr (std::is_integral_v<V>)
    r = st.bind(index, static_cast<std::int64_t>(value));
  else if constexpr (std::is_same_v<V, std::optional<std::string>>)
    r = value ? text(*value) : st.bind_null(index);
  else if constexpr (std::is_same_v<V, std::nullptr_t>)
    r = st.bind_null(index);
  else
    r = text(std::string_view(value));
  if (!r) return r;
  return bind_all<Borrowed>(st, index + 1, std::forward<Rest>(rest)...);
}

// The arguments outlive the statement's use (it is reset and unbound before this returns, and a temporary
// argument lives until then), so their texts are bound in place.
template <typename... Args>
Result execute(Store::Connection& c, std::string_view sql, Args&&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  BRUNQ_TRY_VOID(bind_all<true>(*st, 1, std::forward<Args>(args)...));
  return st->run();
}

// Runs a write and answers how many rows it changed.
template <typename... Args>
std::expected<int, StoreError> execute_counting(Store::Connection& c, std::string_view sql, Args&&... args) {
  BRUNQ_TRY_VOID(execute(c, sql, std::forward<Args>(args)...));
  return sqlite3_changes(c.db);
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD, one per undecodable sequence.
std::string path_text(const std::filesystem::path& p);
std::optional<std::string> optional_path_text(const std::optional<std::filesystem::path>& p);

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, size_t limit);

// Reads every row of a prepared query into records; the first failure drops them all.
template <typename Record, typename ReadRow>
std::expected<std::vector<Record>, StoreError> read_rows(Statement& st, ReadRow read_row) {
  std::vector<Record> out;
  for (;;) {
    BRUNQ_TRY(bool more, st.step());
    if (!more) return out;
    BRUNQ_TRY(Record rec, read_row(st));
    out.push_back(std::move(rec));
  }
}

// Logs a failed write and answers whether it ran.
inline bool ran_or_warned(const Result& r) {
  if (!r) warn(r.error());
  return r.has_value();
}

// Logs a failed write and hands the answer on, so that the caller can run it again when it may pass.
inline Result logged(Result r) {
  if (!r) warn(r.error());
  return r;
}

// What an operation answers on a poisoned connection when its caller needs the error.
inline StoreError poisoned_error() { return StoreError{kPoisonedError, std::string(base::kPoisonedText)}; }

template <typename T>
std::vector<T> logged_or_empty(std::expected<std::vector<T>, StoreError> r) {
  if (r) return std::move(*r);
  warn(r.error());
  return {};
}

}  // namespace brunq::store::detail

// Inside a Store member: takes the connection's lock as `guard`, or returns the given value when poisoned.
#define BRUNQ_LOCKED_OR_RETURN(guard, ...) \
  auto guard = conn_.lock();               \
  if (!guard) return __VA_ARGS__;

// Limits a pending-work query on table T to the organization bound as P: rows of a meeting of another
// organization are left out; a null P, a meeting without one, or no meeting row keeps the row.
#define BRUNQ_ORGANIZATION_SCOPE(P, T)                                                                    \
  "(" P " IS NULL OR NOT EXISTS (SELECT 1 FROM meetings m WHERE m.id = " T ".meeting_id AND m.organization_id " \
  "IS NOT NULL AND m.organization_id != " P "))"


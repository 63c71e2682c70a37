/*
 * Turns SQL text into results or StoreErrors over one SQLite connection. A Connection compiles a
 * text once, keeps the handle in its cache and lends it out as a Statement, which the caller
 * binds, steps and then reads column by column while step() answers true. A corruption code met
 * while compiling or stepping goes to note_damage, which sets the connection's damaged flag; from
 * then on step() turns away statements that write, while reads still run.
 */
#include "store/statement.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/coro.h"
#include "base/files.h"
#include "base/log.h"
#include "store/library.h"
#include "store/log_targets.h"

namespace brunq::store {

// The low byte is the primary result code, so extended codes match too: SQLITE_CORRUPT_VTAB is
// 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
bool is_corruption(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

bool may_pass(const StoreError& error) {
  const int primary = error.code & 0xff;
  // The library's own codes are negative, so a damage refusal or a conversion error is never worth
  // a retry.
  return error.code > 0 && (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_BUSY ||
                            primary == SQLITE_LOCKED);
}

// Call it right after the failing call: SQLite keeps only the latest error of a connection, and a
// later call may replace it. Without a connection, the text is the generic one for the code.
StoreError error_of(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return StoreError{rc, msg ? msg : sqlite3_errstr(rc), db ? sqlite3_system_errno(db) : 0};
}

namespace {
std::expected<void, StoreError> checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db, rc));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// Parameters count from 1, whereas the column readers below count from 0.
std::expected<void, StoreError> Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text is still a text.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's buffer may go at
  // once.
  return checked(db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, StoreError> Statement::bind_borrowed(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : "";
  return checked(db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  return checked(db_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, StoreError> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  // The explicit view picks the text overload; a plain std::string would convert equally well to
  // the view and to the optional, and the call would be ambiguous.
  return bind(index, std::string_view(*text));
}

std::expected<void, StoreError> Statement::bind_null(int index) { return checked(db_, sqlite3_bind_null(stmt_, index)); }

std::expected<bool, StoreError> Statement::step() {
  if (conn_ && conn_->damaged.load() && !sqlite3_stmt_readonly(stmt_)) {
    conn_->note_refusal(sqlite3_sql(stmt_));
    return std::unexpected(StoreError{kDamagedRefusal, "the library is damaged; nothing more is written to it"});
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = error_of(db_, rc);
  if (conn_ && is_corruption(rc)) conn_->note_damage(e);
  return std::unexpected(std::move(e));
}

// Rows the statement yields are discarded; the first failing step ends the loop with its error.
std::expected<void, StoreError> Statement::run() {
  for (;;) {
    BRUNQ_TRY(bool row, step());
    if (!row) return {};
  }
}

StoreError Statement::conversion(int col, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return StoreError{kConversionError,
                    fmt::format("invalid column type {} at index: {}, name: {} (expected {})",
                                type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "?", wanted)};
}

std::expected<std::string, StoreError> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(conversion(col, "Text"));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite rather than from a terminator, so a text with a NUL byte inside
  // is kept whole.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::expected<std::optional<std::string>, StoreError> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  BRUNQ_TRY(std::string t, text(col));
  return std::optional<std::string>(std::move(t));
}

std::expected<std::int64_t, StoreError> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(conversion(col, "Integer"));
  return sqlite3_column_int64(stmt_, col);
}

std::expected<std::optional<std::int64_t>, StoreError> Statement::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  BRUNQ_TRY(std::int64_t v, integer(col));
  return std::optional<std::int64_t>(v);
}

std::expected<bool, StoreError> Statement::boolean(int col) const {
  BRUNQ_TRY(std::int64_t v, integer(col));
  return v != 0;
}

std::optional<std::string> Statement::lenient_text(int col) const {
  auto t = text(col);
  if (!t) return std::nullopt;
  return std::move(*t);
}

Store::Connection::~Connection() {
  // Statements go before the connection: sqlite3_close_v2 puts off the real close while any is
  // left unfinalized.
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  // An open transaction (a migration that failed part-way) is rolled back by the close.
  sqlite3_close_v2(db);
}

// One text maps to one handle, so two live Statements of the same text would share bindings and
// position, and the first to go would reset the other. Let one go before preparing that text
// again.
std::expected<Statement, StoreError> Store::Connection::prepare(std::string_view sql) {
  auto it = cache.find(sql);
  if (it == cache.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      auto e = error_of(db, rc);
      if (is_corruption(rc)) note_damage(e);
      return std::unexpected(std::move(e));
    }
    it = cache.emplace(std::string(sql), stmt).first;
  }
  // Built in place because a Statement can't be copied or moved; a temporary would also reset the
  // handle when it went.
  return std::expected<Statement, StoreError>(std::in_place, this, db, it->second);
}

namespace {

// A write named by its words up to its table ("UPDATE meetings", "INSERT OR REPLACE INTO page_cache").
std::string write_name(std::string_view sql) {
  std::string name;
  bool table_next = false;
  std::size_t at = 0;
  while (at < sql.size()) {
    const std::size_t start = sql.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    // A "(" ends a word too, so "page_cache(path" gives "page_cache"; the min turns "not found"
    // into the end of the text.
    const std::size_t end = std::min(sql.find_first_of(" \t\r\n(", start), sql.size());
    if (end == start) break;
    const std::string_view word = sql.substr(start, end - start);
    if (!name.empty()) name += ' ';
    name += word;
    if (table_next) break;
    // The word after one of these is the table and the last one taken: "DELETE FROM notes WHERE id
    // = ?" gives "DELETE FROM notes". The match is case-sensitive.
    table_next = word == "INTO" || word == "UPDATE" || word == "FROM";
    at = end;
  }
  return name;
}

}  // namespace

void Store::Connection::note_refusal(std::string_view sql) {
  // Keyed by the whole SQL, not the short name, so two different updates of one table are each
  // logged once.
  if (!refusals_logged.emplace(sql).second) return;
  base::log::warn(log_targets::store, "store: the library is damaged; not written: {}", write_name(sql));
}

void Store::Connection::note_damage(const StoreError& e) {
  // The exchange sets the flag and tells whether it was set already, so only the first finding
  // gets past this line.
  if (damaged.exchange(true)) return;
  const char* file = sqlite3_db_filename(db, "main");
  base::log::error(log_targets::store,
                   "store: the library is damaged ({}); nothing more is written to it, and the next "
                   "start sets it aside",
                   e.text());
  // An in-memory or temporary database has no file name, so there is nowhere to leave a marker.
  if (!file || !*file) return;
  std::filesystem::path marker = damage_marker(file);
  if (auto r = base::write_file_atomic(marker, e.text()); !r)
    base::log::warn(log_targets::store, "store: couldn't leave the damage marker: {}", r.error().message());
}

}  // namespace brunq::store

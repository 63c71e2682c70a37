// The library's connection: opening and migrating it, the Store around it, and the helpers its
// operations share. Each table family's operations live in their own file beside this one.
#include "store/store.h"

#include <fmt/format.h>

#include "base/coro.h"
#include "base/log.h"
#include "store/log_targets.h"
#include "store/operation.h"
#include "store/schema.h"
#include "store/statement.h"

namespace brunq::store {

namespace detail {

// A refusal for damage was logged where it happened, once per statement.
void warn(const StoreError& e) {
  if (e.code != kDamagedRefusal) base::log::warn(log_targets::store, "store: {}", e.text());
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD, one per undecodable sequence.
std::string path_text(const std::filesystem::path& p) {
  const std::string& in = p.native();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> optional_path_text(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return path_text(*p);
}

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace detail

using detail::Result;

// --- open -----------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                             std::chrono::milliseconds busy_wait,
                                                             std::int64_t known_version) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                   SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e{rc, fmt::format("{}: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), path.string()),
                 raw ? sqlite3_system_errno(raw) : 0};
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  auto conn = std::make_unique<Store::Connection>(raw);
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, static_cast<int>(busy_wait.count()));

  auto exec = [&](const std::string& sql) -> Result {
    char* msg = nullptr;
    int r = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg);
    if (r == SQLITE_OK) return {};
    StoreError e{r, msg ? msg : sqlite3_errmsg(raw), sqlite3_system_errno(raw)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  };

  // The version is read before anything is set: a library of a newer build is left exactly as it is.
  std::int64_t version = 0;
  {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::unexpected(error_of(raw, rc));
    }
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      auto e = rc == SQLITE_DONE ? StoreError{SQLITE_DONE, "query returned no rows"} : error_of(raw, rc);
      sqlite3_finalize(st);
      return std::unexpected(std::move(e));
    }
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) {
      sqlite3_finalize(st);
      return std::unexpected(StoreError{kConversionError, "invalid column type for user_version"});
    }
    version = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // A negative version reads as a huge unsigned one: both mean a schema from a newer program. Closing does not
  // fold its write-ahead log into the file either.
  if (static_cast<std::uint64_t>(version) > static_cast<std::uint64_t>(known_version)) {
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(StoreError{kNewerSchemaError, "Query is not read-only"});
  }

  BRUNQ_TRY_VOID(exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));

  for (size_t i = static_cast<size_t>(version); i < kMigrations.size(); ++i) {
    // A failure leaves the transaction open; closing the connection rolls it back.
    auto migrated = exec(fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;", kMigrations[i], i + 1));
    if (migrated) continue;
    // An error of the statements themselves means the schema contradicts them; a busy, full, unwritable or
    // failing disk is out of reach for now and keeps its code.
    const int primary = migrated.error().code & 0xff;
    if (primary == SQLITE_ERROR || primary == SQLITE_CONSTRAINT) migrated.error().code = kMigrationError;
    // Closing leaves the write-ahead log as it is, so the file keeps its bytes wherever it goes next.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::unexpected(std::move(migrated.error()));
  }
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

// --- Store ----------------------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Connection> conn)
    : clock_([] { return std::chrono::system_clock::now(); }), damaged_(&conn->damaged), conn_(std::move(conn)) {}

void Store::mark_damaged(const StoreError& finding) {
  BRUNQ_LOCKED_OR_RETURN(g);
  (**g)->note_damage(finding);
}

bool Store::damaged() const { return damaged_->load(); }

bool Store::file_moved() {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  // SQLite compares the inode it has open with the one at the path (unlinked, or another file there).
  int moved = 0;
  if (sqlite3_file_control((**g)->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Store::~Store() = default;

bool Store::execute_for_tests(std::string_view sql) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  const std::string text(sql);
  return sqlite3_exec((**g)->db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Store::now_text() const { return base::format_rfc3339(clock_()); }

}  // namespace brunq::store

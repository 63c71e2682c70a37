// Store operations on stored service answers (`page_cache`).
#include "store/store.h"

#include "base/coro.h"
#include "store/operation.h"

namespace brunq::store {

using namespace detail;

namespace {

// Caches answer bodies as text, keyed by user, organization and path, and bounds how many each
// user keeps. Saving a page also trims that user's oldest ones, while reading returns the stored
// text untouched and leaves turning it into JSON to parse_cached_page. Failures are logged and
// otherwise look like a missing page, so a caller must be able to do without the cache.
constexpr std::string_view kPutPage =
    "INSERT OR REPLACE INTO page_cache (owner_user_id, organization_id, path, body, saved_at) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
// The limit covers all of a user's organizations together, and age is the time of saving: reading
// a page does not protect it. With a limit of 2 and pages saved at 1, 2 and 3, the page from 1
// goes.
constexpr std::string_view kTrimPages =
    "DELETE FROM page_cache WHERE owner_user_id = ?1 AND rowid NOT IN\n"
    "                   (SELECT rowid FROM page_cache WHERE owner_user_id = ?1 ORDER BY saved_at DESC LIMIT ?2)";
constexpr std::string_view kGetPage =
    "SELECT body FROM page_cache WHERE owner_user_id = ?1 AND organization_id = ?2 AND path = ?3";
constexpr std::string_view kDeletePage =
    "DELETE FROM page_cache WHERE owner_user_id = ?1 AND organization_id = ?2 AND path = ?3";
constexpr std::string_view kClearPages = "DELETE FROM page_cache WHERE owner_user_id = ?1";
constexpr std::string_view kClearAllPages = "DELETE FROM page_cache";

}  // namespace

// An absent body and one that is not valid JSON, such as an empty text, both give nullopt. The
// valid text "null" gives a JSON null inside a filled optional, so the two cases differ.
std::optional<nlohmann::json> parse_cached_page(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto v = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void Store::put_cached_page(std::string_view owner_user_id, std::string_view organization_id, std::string_view path,
                            std::string_view body) {
  auto now = now_text();  // read before the lock, as the store's order of events has it
  BRUNQ_LOCKED_OR_RETURN(g)
  auto& c = ***g;
  // A failed write skips the trim, as nothing was added.
  if (auto r = execute(c, kPutPage, owner_user_id, organization_id, path, body, now); !r) return warn(r.error());
  // Runs after the write so that the new page counts towards the limit; if it fails, the page
  // stays stored.
  if (auto r = execute(c, kTrimPages, owner_user_id, kCachedPagesPerUser); !r) warn(r.error());
}

std::optional<std::string> Store::get_cached_page(std::string_view owner_user_id, std::string_view organization_id,
                                                  std::string_view path) {
  BRUNQ_LOCKED_OR_RETURN(g, std::nullopt)
  auto run = [&]() -> std::expected<std::optional<std::string>, StoreError> {
    auto st = (**g)->prepare(kGetPage);
    if (!st) return std::unexpected(st.error());
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, organization_id, path));
    BRUNQ_TRY(bool row, st->step());
    // No row is a normal miss and is not logged, unlike the errors that reach the warn below.
    if (!row) return std::optional<std::string>();
    BRUNQ_TRY(std::string body, st->text(0));
    return std::optional<std::string>(std::move(body));
  };
  auto r = run();
  if (r) return std::move(*r);
  warn(r.error());
  return std::nullopt;
}

void Store::delete_cached_page(std::string_view owner_user_id, std::string_view organization_id,
                               std::string_view path) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kDeletePage, owner_user_id, organization_id, path); !r) warn(r.error());
}

void Store::clear_cached_pages(std::string_view owner_user_id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kClearPages, owner_user_id); !r) warn(r.error());
}

void Store::clear_all_cached_pages() {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kClearAllPages); !r) warn(r.error());
}

}  // namespace brunq::store

// Store operations on screenshots (`meeting_annotations` of kind 'screenshot').
#include "store/store.h"

#include "base/coro.h"
#include "store/operation.h"

namespace brunq::store {

using namespace detail;

namespace {

// Storing an existing id replaces the whole row. The upload columns are not listed, so they return
// to their defaults and the screenshot counts as pending again.
constexpr std::string_view kInsertScreenshot =
    "INSERT OR REPLACE INTO meeting_annotations (id, meeting_id, owner_user_id, kind, at_ms, file_path, "
    "created_at) VALUES (?1, ?2, ?3, 'screenshot', ?4, ?5, ?6)";
// Setting uploaded_at is enough to take the row out of the pending query; the attempt count and
// next_upload_at keep their last values.
constexpr std::string_view kScreenshotUploaded =
    "UPDATE meeting_annotations SET uploaded_at = ?2, upload_error = NULL WHERE id = ?1";

// A null next_upload_at means due at once. Otherwise the times are compared as text, so stored
// times must use a format that sorts in time order, the same one as now_text(). There is no ORDER
// BY, so callers can't rely on the order of the rows.
constexpr std::string_view kPendingScreenshots =
    "SELECT id, meeting_id, at_ms, file_path FROM meeting_annotations\n"
    "                 WHERE owner_user_id = ?1 AND kind = 'screenshot' AND uploaded_at IS NULL AND (next_upload_at IS "
    "NULL OR next_upload_at <= ?2) AND " BRUNQ_ORGANIZATION_SCOPE("?3", "meeting_annotations");

}  // namespace

// False means the row was not stored, either because the store could not be locked or because the
// statement failed.
bool Store::insert_screenshot_row(std::string_view id, std::string_view meeting_id, std::string_view owner_user_id,
                                  std::int64_t at_ms, const std::filesystem::path& file_path) {
  BRUNQ_LOCKED_OR_RETURN(g, false)
  return ran_or_warned(
      execute(***g, kInsertScreenshot, id, meeting_id, owner_user_id, at_ms, path_text(file_path), now_text()));
}

void Store::mark_screenshot_uploaded(std::string_view id) {
  BRUNQ_LOCKED_OR_RETURN(g)
  if (auto r = execute(***g, kScreenshotUploaded, id, now_text()); !r) warn(r.error());
}

std::vector<PendingScreenshot> Store::pending_screenshot_rows(std::string_view owner_user_id,
                                                              const std::optional<std::string>& organization_id) {
  BRUNQ_LOCKED_OR_RETURN(g, {})
  auto run = [&]() -> std::expected<std::vector<PendingScreenshot>, StoreError> {
    auto st = (**g)->prepare(kPendingScreenshots);
    if (!st) return std::unexpected(st.error());
    // The values follow the numbered parameters: ?1 the owner, ?2 the current time, ?3 the
    // organization, which may be none.
    BRUNQ_TRY_VOID(bind_all(*st, 1, owner_user_id, now_text(), organization_id));
    return read_rows<PendingScreenshot>(*st, [](Statement& s) -> std::expected<PendingScreenshot, StoreError> {
      BRUNQ_TRY(std::string id, s.text(0));
      BRUNQ_TRY(std::string meeting, s.text(1));
      BRUNQ_TRY(std::int64_t at, s.integer(2));
      BRUNQ_TRY(std::string file, s.text(3));
      return PendingScreenshot{std::move(id), std::move(meeting), at, std::move(file)};
    });
  };
  // The return type carries no error, so to the caller a failed read looks the same as having
  // nothing pending.
  return logged_or_empty(run());
}

}  // namespace brunq::store

/*
 * Builds the JSON the demo answers with for an account, its plan and workspace, and writes a
 * meeting's note from its transcript. The functions keep no state: each result follows from the
 * arguments, the fixed values here, the texts of the locale and, for the billing period, the
 * clock. The note is made in passes: map speakers to labels, sort the spoken lines, add up time
 * per speaker, then word the items. byte_range() stands apart and turns a Range header into
 * offsets for serving part of a stored body.
 */
#include "standin/demo_account.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <tuple>

#include "base/time.h"
#include "standin/demo_texts.h"

namespace brunq::standin {

using Json = nlohmann::json;

// The answer is an object of name to true, so a permission missing from the list is absent from
// it, not false.
Json demo_capabilities() {
  Json granted = Json::object();
  for (const char* name :
       {"meetings.view", "meetings.record", "notes.view", "memory.view", "memory.approve", "memory.manage",
        "folders.manage", "tags.manage", "note_templates.manage", "organization.view", "organization.update",
        "organization.policy", "organization.audit", "organization.delete", "organization.export",
        "organization.transfer", "organization.sso", "members.view", "members.invite", "members.update",
        "members.remove", "groups.view", "groups.create", "groups.update", "groups.delete", "roles.view",
        "roles.create", "roles.update", "roles.delete", "billing.view", "billing.manage", "knowledge.view",
        "knowledge.manage", "integrations.manage", "developer.view", "developer.manage"})
    granted[name] = true;
  return granted;
}

namespace {

// The first instant of this month and of the next, in UTC.
std::pair<std::string, std::string> this_month() {
  using namespace std::chrono;
  // Cutting the clock to whole days gives the UTC date, whatever the machine's time zone.
  const year_month_day today{floor<days>(system_clock::now())};
  const year_month first = today.year() / today.month();
  // Adding a month to a year_month carries into the year: December 2025 becomes January 2026. The
  // period's end is therefore the first instant after it, not its last second.
  const year_month next = first + months{1};
  const sys_days start{first / 1}, end{next / 1};
  return {base::format_rfc3339(start), base::format_rfc3339(end)};
}

constexpr int kIncludedCloudMinutes = 6000;

}  // namespace

Json demo_subscription(std::int64_t recorded_seconds) {
  const auto [start, end] = this_month();
  // Hours are shown rounded to one decimal, while cloud minutes count every begun minute. With
  // 4000 seconds, 1.11 hours become 11.11 + 0.5, cut to 11 and shown as 1.1, and (4000 + 59) / 60
  // gives 67 minutes.
  const double hours = static_cast<double>(recorded_seconds) / 3600.0;
  return {{"plan_name", "Pro"},
          {"plan_type", "pro"},
          {"billing_source", "stripe"},
          {"status", "active"},
          {"trial_ends_at", nullptr},
          {"grace_ends_at", nullptr},
          {"current_period_start", start},
          {"current_period_end", end},
          {"cancel_at_period_end", false},
          {"fallback_plan_name", "Free"},
          {"currency", "usd"},
          {"actions",
           {{"choose_plan", {{"available", false}, {"message", "The demo keeps its plan."}}},
            {"cancel", {{"available", false}}}}},
          {"limits",
           {{"included_meeting_hours", nullptr},
            {"included_cloud_minutes", kIncludedCloudMinutes},
            {"included_ai_credits", nullptr},
            {"included_api_requests", nullptr},
            {"included_storage_gb", nullptr}}},
          {"usage",
           {{"meeting_hours", static_cast<double>(static_cast<std::int64_t>(hours * 10 + 0.5)) / 10},
            {"cloud_minutes", (recorded_seconds + 59) / 60},
            {"ai_credits", 0},
            {"api_requests", 0},
            {"storage_gb", 0}}}};
}

std::vector<std::pair<std::string, Json>> demo_workspace_reads(const std::string& user_id, const std::string& email) {
  const Json none = {{"data", Json::array()}};
  const Json owner_role = {{"id", "role-owner"}, {"name", "Owner"}, {"slug", "owner"}};
  // The id is also the last segment of the member's own path in the table below: for user_id "u1"
  // that is "/v1/organizations/members/membership-u1".
  const Json member = {{"id", "membership-" + user_id},
                       {"user_id", user_id},
                       {"user", {{"email", email}, {"first_name", "Demo"}, {"last_name", "User"}}},
                       {"first_name", nullptr},
                       {"last_name", nullptr},
                       {"roles", Json::array({{{"role", owner_role}}})},
                       {"group_memberships", Json::array()},
                       {"status", "active"},
                       {"created_at", "2026-01-01T00:00:00Z"}};
  Json roles = Json::array();
  // The ids made from these slugs must keep matching owner_role above, whose id is "role-owner".
  // Ownership is the one role marked as not grantable.
  const std::pair<const char*, const char*> role_names[] = {
      {"owner", "Owner"}, {"admin", "Admin"}, {"member", "Member"}, {"guest", "Guest"}};
  for (const auto& [slug, name] : role_names)
    roles.push_back({{"id", std::string("role-") + slug}, {"name", name}, {"slug", slug},
                     {"grantable", std::string_view(slug) != "owner"}});
  Json plans = Json::array();
  // Prices are in cents, so 1800 is 18.00 US dollars. The plan marked current has to be the one
  // demo_subscription() names as plan_type, or the two pages disagree.
  const std::tuple<const char*, const char*, int> plan_list[] = {
      {"free", "Free", 0}, {"pro", "Pro", 1800}, {"business", "Business", 3000}};
  for (const auto& [type, name, cents] : plan_list)
    plans.push_back({{"type", type},
                     {"name", name},
                     {"description", fmt::format("The {} plan of the demo.", name)},
                     {"notetaker", "No notetaker in the demo"},
                     {"notetaker_limit", nullptr},
                     {"current", std::string_view(type) == "pro"},
                     {"currency", "usd"},
                     {"prices", Json::array({{{"currency", "usd"}, {"unit_amount_cents", cents}}})}});
  return {
      {"/v1/organizations/current",
       {{"data",
         {{"id", "org-demo"}, {"name", "Demo workspace"}, {"logo_url", nullptr}, {"mfa_required", false},
          {"can_require_mfa", {{"available", true}}}}}}},
      {"/v1/organizations/members", {{"data", Json::array({member})}, {"metadata", {{"total", 1}}}}},
      {"/v1/organizations/members/" + member["id"].get<std::string>(), {{"data", member}}},
      {"/v1/organizations/members/roles", {{"data", roles}}},
      {"/v1/organizations/invitations/pending", none},
      {"/v1/groups", none},
      {"/v1/workspace-exports/latest", {{"data", nullptr}}},
      {"/v1/billing/plans", {{"data", plans}}},
      {"/v1/billing/payment-methods", none},
      {"/v1/billing/tax-id", {{"data", nullptr}}},
      {"/v1/billing/invoices", none},
      {"/v1/meeting-bots/time",
       {{"data",
         {{"summary", "No notetaker hours in the demo"}, {"included_seconds", 0}, {"included_used_seconds", 0},
          {"purchased_seconds", 0}, {"resets_at", nullptr}}}}},
      {"/v1/billing/bot-time/offer",
       {{"data",
         {{"can_buy", false}, {"min_hours", 1}, {"max_hours", 10}, {"price_per_hour_cents", 0}, {"currency", "usd"},
          {"notice", "Notetaker hours can't be bought in the demo."}}}}},
      {"/v1/meeting-bots/preferences",
       {{"data",
         {{"automatic", {{"available", false}, {"message", "The demo sends no notetaker."}}},
          {"auto_send", false}}}}},
  };
}

namespace {

// Minutes are not folded into hours and part seconds are dropped: 65400 ms gives "1:05" and
// 3661000 ms gives "61:01".
std::string clock_text(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Who said a line: its speaker's label, else its channel's default speaker.
std::string speaker_of(const Json& segment, const std::map<std::string, std::string>& labels, const DemoTexts& texts) {
  // An id that isn't in the map, or whose label is empty, falls through to the channel's default,
  // so a line is never credited to a blank name.
  if (auto id = segment.find("speaker_client_id"); id != segment.end() && id->is_string())
    if (auto found = labels.find(id->get<std::string>()); found != labels.end() && !found->second.empty())
      return found->second;
  return std::string(segment.value("channel", "") == "microphone" ? texts.me : texts.others);
}

// A missing or non-numeric value counts as 0, so a segment without start_ms sorts to the front and
// is quoted as starting at 0:00.
std::int64_t number(const Json& segment, const char* key) {
  auto it = segment.find(key);
  return it != segment.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// Entries of the wrong shape and segments without text are skipped, so the line count, the times
// and the quotes all rest on the same filtered list. An empty transcript still gives a note, with
// the "nothing transcribed" text as its overview and no items.
Json demo_note(const Json& speakers, const Json& segments, const std::string& written_at, std::string_view locale) {
  const DemoTexts& texts = demo_texts(locale);
  std::map<std::string, std::string> labels;
  for (const auto& s : speakers)
    if (s.is_object() && s.contains("client_id") && s["client_id"].is_string())
      labels[s["client_id"].get<std::string>()] = s.value("label", "");
  // Holds pointers into `segments`, which the caller keeps alive for the whole call; sorting them
  // leaves the client's order untouched and copies no JSON.
  std::vector<const Json*> lines;
  for (const auto& s : segments)
    if (s.is_object() && !s.value("text", "").empty()) lines.push_back(&s);
  // Stable, so lines that start at the same moment stay in the order the client sent them.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Json* a, const Json* b) { return number(*a, "start_ms") < number(*b, "start_ms"); });

  // Speaking time and lines per speaker, in order of first appearance.
  std::vector<std::string> order;
  // Keyed by the shown name, not the speaker's id: two speakers with one label, or several
  // unlabelled ones on a channel, share one entry.
  std::map<std::string, std::pair<std::int64_t, int>> spoken;
  std::int64_t end = 0;
  for (const Json* s : lines) {
    const std::string who = speaker_of(*s, labels, texts);
    // Must come before the lookup below, which inserts the name and would make it look already
    // seen.
    if (!spoken.contains(who)) order.push_back(who);
    auto& [ms, count] = spoken[who];
    // A segment that ends before it starts adds no time but still counts as a line. Overlapping
    // lines count in full for each speaker, so the sum can exceed the meeting's length.
    ms += std::max<std::int64_t>(0, number(*s, "end_ms") - number(*s, "start_ms"));
    ++count;
    // The latest end of any line, since the line that starts last need not be the one that ends
    // last.
    end = std::max(end, number(*s, "end_ms"));
  }

  Json items = Json::array();
  auto add = [&](std::string text, std::optional<std::int64_t> at) {
    // Taken before the push: positions count from 0 and ids from 1, so the first item is "item-1"
    // at position 0.
    const std::size_t position = items.size();
    items.push_back({{"id", fmt::format("item-{}", position + 1)},
                     {"kind", "key_point"},
                     {"text", std::move(text)},
                     {"section", nullptr},
                     {"position", position},
                     {"evidence", at ? Json::array({{{"start_ms", *at}}}) : Json::array()},
                     {"owner_name", nullptr},
                     {"due_at", nullptr},
                     {"completed_at", nullptr}});
  };
  std::string overview;
  const auto plural = [&](std::size_t count) { return count == 1 ? "" : "s"; };
  if (lines.empty()) {
    overview = texts.nothing_transcribed;
  } else {
    const std::string names = fmt::format("{}", fmt::join(order, ", "));
    // The English texts take a plural suffix as an extra argument after the count, the others
    // don't, so a text's placeholders must fit the branch that formats it. The format is picked at
    // run time, so the compiler can't check that.
    overview = texts.english
                   ? fmt::format(fmt::runtime(texts.written_by), lines.size(), plural(lines.size()), clock_text(end), names)
                   : fmt::format(fmt::runtime(texts.written_by), lines.size(), clock_text(end), names);
    for (const auto& who : order) {
      const auto& [ms, count] = spoken[who];
      const auto n = static_cast<std::size_t>(count);
      add(texts.english ? fmt::format(fmt::runtime(texts.spoke_for), who, clock_text(ms), n, plural(n))
                        : fmt::format(fmt::runtime(texts.spoke_for), who, clock_text(ms), n),
          std::nullopt);
    }
    // The quotes carry their start time as evidence, unlike the speaking times above, which belong
    // to no single moment.
    const Json& first = *lines.front();
    add(fmt::format(fmt::runtime(texts.first_line), speaker_of(first, labels, texts), clock_text(number(first, "start_ms")),
                    first.value("text", "")),
        number(first, "start_ms"));
    // With one line, first and last are the same, and it is quoted once.
    if (lines.size() > 1) {
      const Json& last = *lines.back();
      add(fmt::format(fmt::runtime(texts.last_line), speaker_of(last, labels, texts), clock_text(number(last, "start_ms")),
                      last.value("text", "")),
          number(last, "start_ms"));
    }
  }
  return {{"overview", overview},
          {"items", items},
          {"follow_up_message", nullptr},
          {"template", nullptr},
          {"state", "draft"},
          {"reviewed_at", nullptr},
          {"edited_at", nullptr},
          {"generated_at", written_at},
          {"model_id", "standin"}};
}

// Both offsets are inclusive and lie below `size`, so the length to send is last - first + 1. Of
// 1000 bytes, "bytes=0-99" gives {0, 99} and "bytes=900-2000" gives {900, 999}. An empty body has
// no last byte, hence no range at all.
std::optional<std::pair<std::size_t, std::size_t>> byte_range(std::string_view header, std::size_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix) || size == 0) return std::nullopt;
  std::string_view asked = header.substr(prefix.size());
  if (asked.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits: from_chars takes no sign for an unsigned type and reports
  // overflow, and the end check rejects trailing characters such as in "10x".
  auto parse = [](std::string_view text) -> std::optional<std::size_t> {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  };
  const std::string_view from = asked.substr(0, dash), to = asked.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = parse(to);
    // Also refuses "bytes=-", where both sides are empty.
    if (!n || *n == 0) return std::nullopt;
    // Asking for more than there is gives the whole body: the last 500 of 200 bytes is {0, 199}.
    // Without the min the subtraction would wrap around.
    return std::pair{size - std::min(*n, size), size - 1};
  }
  auto first = parse(from);
  if (!first || *first >= size) return std::nullopt;
  if (to.empty()) return std::pair{*first, size - 1};
  auto last = parse(to);
  // A reversed range such as "5-3" is refused, while an end past the body is cut to the last byte
  // below.
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, std::min(*last, size - 1)};
}

}  // namespace brunq::standin

/*
 * Builds canned JSON for the demo's pages. One function lists GET paths with complete bodies; the
 * other two work as a pair: demo_account_change filters a PATCH body, and demo_account lays the
 * filtered fields over its defaults. Nothing is stored here, so the caller keeps the changes
 * between the two.
 */
#include "standin/demo_pages.h"

namespace brunq::standin {

using Json = nlohmann::json;

std::vector<std::pair<std::string, Json>> demo_empty_reads() {
  // Json::array() spells out an empty list, which bare braces would not give.
  const Json none = {{"data", Json::array()}};
  // The extra brace level around the model makes "models" an array of one object. Its id must
  // match "selected_model" and "default_model".
  return {
      {"/v1/calendars/events",
       {{"data", Json::array()}, {"metadata", {{"failed_connection_ids", Json::array()}, {"calendars_notice", nullptr}}}}},
      {"/v1/integrations", none},
      {"/v1/policy/allowance", {{"data", {{"label", "No limit in the demo"}, {"used_percent", nullptr}}}}},
      {"/v1/folders/suggestions", none},
      {"/v1/note-templates", none},
      {"/v1/memory", none},
      {"/v1/knowledge/sources", none},
      {"/v1/knowledge/terms", none},
      {"/v1/ask/chats", none},
      {"/v1/ask/models",
       {{"data",
         {{"models", {{{"id", "standin"}, {"label", "Stand-in"}, {"provider", "standin"}, {"available", true},
                       {"message", nullptr}}}},
          {"selected_model", "standin"},
          {"default_model", "standin"}}}}},
      {"/v1/oauth/connections", none},
      {"/v1/account/mfa", {{"data", {{"enabled", false}, {"factors", Json::array()}, {"recovery_codes_remaining", 0}}}}},
      {"/v1/account/passkeys", none},
      {"/v1/account/sign-in-methods",
       {{"data", {{"password", true}, {"email_code", true}, {"identities", Json::array()}}}}},
      {"/v1/account/sessions", none},
      {"/v1/account/activity", {{"data", Json::array()}, {"metadata", {{"next_cursor", nullptr}}}}},
  };
}

Json demo_account(const std::string& email, const Json& changed) {
  Json account = {{"email", email}, {"first_name", "Demo"}, {"last_name", "User"}, {"avatar_url", nullptr},
                  {"locale", nullptr}};
  // Overwrites field by field, null included, so a key such as "email" in `changed` would win over
  // the argument.
  if (changed.is_object()) account.update(changed);
  return account;
}

Json demo_account_change(const Json& body) {
  Json kept = Json::object();
  if (!body.is_object()) return kept;
  // A value of another type is skipped without an error: {"first_name": 5, "locale": null} keeps
  // only the null locale.
  for (const char* key : {"first_name", "last_name", "locale"})
    if (auto it = body.find(key); it != body.end() && (it->is_string() || it->is_null())) kept[key] = *it;
  return kept;
}

}  // namespace brunq::standin

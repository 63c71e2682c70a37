// The reads of the main window's pages in demo mode that the demo has made nothing for: the answers of an account
// with no calendar, connected tools, folders, templates, knowledge, memory or earlier chats, signed in by
// password alone, in the shapes the service gives them; the assistant offers one stand-in model. What the demo did make (its users' meetings, their tags and accounts) is answered by the stand-in
// from its own records.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace brunq::standin {

// (path under "/v1", whole answer body) for GET.
std::vector<std::pair<std::string, nlohmann::json>> demo_empty_reads();

// The account of a demo user (GET "/account" `data`): the e-mail it signed in with, the demo's name, and the
// fields the user changed since (`changed`, an object of first_name, last_name and locale).
nlohmann::json demo_account(const std::string& email, const nlohmann::json& changed);

// The fields of a PATCH "/account" body that the demo keeps: first_name, last_name and locale.
nlohmann::json demo_account_change(const nlohmann::json& body);

}  // namespace brunq::standin

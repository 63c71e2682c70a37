/*
 * Turns the record of parked accounts into JSON text and back, and loads and saves it as a file.
 * Loading goes through a strict reader whose refusal becomes the empty record, so a caller cannot
 * tell a damaged file from a missing one. Saving replaces the whole file. The update functions
 * join load, edit and save under accounts_file_lock, while the plain load and save functions take
 * no lock, so a caller that edits with them has to hold it.
 */
#include "api/accounts_file.h"

#include <mutex>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace brunq::api {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A value that must be text or null (a missing key counts as null).
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // A missing key or null leaves `out` untouched, so the caller passes an optional that is still
  // empty. False means only that the value has a wrong type.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike the optional reader, this one fails on a missing key and on null. An empty string passes,
// which a parked account without an e-mail relies on.
bool read_required_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Parked> read_parked(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Parked p;
  if (!read_required_text(j, "user_id", p.user_id) || !read_required_text(j, "email", p.email) ||
      !read_optional_text(j, "first_name", p.first_name) || !read_optional_text(j, "last_name", p.last_name) ||
      !read_optional_text(j, "organization_id", p.organization_id))
    return std::nullopt;
  return p;
}

// Absent values are written as null rather than left out, and read_optional_text turns null back
// into an empty optional, so a record survives the round trip.
ordered_json ordered_optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::filesystem::path accounts_file_path() { return base::app_data_dir() / "accounts.json"; }

// ordered_json keeps the keys in the order they are assigned here, where plain json would sort
// them. A parked "u1" with nothing else known becomes
// {"user_id":"u1","email":"","first_name":null,"last_name":null,"organization_id":null}.
std::string saved_accounts_to_json(const SavedAccounts& accounts) {
  ordered_json parked = ordered_json::array();
  for (const auto& p : accounts.parked) {
    ordered_json e;
    e["user_id"] = p.user_id;
    e["email"] = p.email;
    e["first_name"] = ordered_optional_text(p.first_name);
    e["last_name"] = ordered_optional_text(p.last_name);
    e["organization_id"] = ordered_optional_text(p.organization_id);
    parked.push_back(std::move(e));
  }
  ordered_json adding = nullptr;
  if (accounts.adding) {
    adding = ordered_json::object();
    adding["from"] = ordered_optional_text(accounts.adding->from);
    adding["email"] = ordered_optional_text(accounts.adding->email);
  }
  ordered_json root;
  root["parked"] = std::move(parked);
  root["adding"] = std::move(adding);
  // Indent -1 gives the compact form. Bytes that are not valid UTF-8 become replacement
  // characters; the default handler would throw.
  return root.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<SavedAccounts> saved_accounts_from_json(std::string_view text) {
  // Only whitespace may surround the value (the JSON reader would skip a byte-order mark).
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // The JSON reader keeps the last of repeated keys silently; a repeated key makes the file unusable.
  bool repeated_key = false;
  // One set of seen keys per object still open, the innermost last. {"a":{"x":1},"b":{"x":2}}
  // passes because each "x" lands in its own set, while {"a":1,"a":2} fails the second insert and
  // raises the flag.
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          repeated_key = true;
        break;
      default:
        break;
    }
    // True keeps the value in the result; the refusal for a repeated key waits until parsing has
    // ended.
    return true;
  };
  // With exceptions off, a syntax error or text after the value yields a discarded value, which
  // the next line turns into none.
  json j = json::parse(text, watch, /*allow_exceptions=*/false);
  if (j.is_discarded() || repeated_key || !j.is_object()) return std::nullopt;

  SavedAccounts out;
  if (auto it = j.find("parked"); it != j.end()) {
    // A file without "parked" has an empty list, but a "parked" that is present must be an array,
    // so null is refused here, unlike for "adding".
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      auto p = read_parked(e);
      if (!p) return std::nullopt;
      out.parked.push_back(std::move(*p));
    }
  }
  if (auto it = j.find("adding"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    Adding a;
    if (!read_optional_text(*it, "from", a.from) || !read_optional_text(*it, "email", a.email)) return std::nullopt;
    out.adding = std::move(a);
  }
  return out;
}

SavedAccounts load_saved_accounts(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return {};
  return saved_accounts_from_json(*text).value_or(SavedAccounts{});
}

SavedAccounts load_saved_accounts() { return load_saved_accounts(accounts_file_path()); }

std::expected<void, std::error_code> save_saved_accounts(const std::filesystem::path& file,
                                                         const SavedAccounts& accounts) {
  // The error code keeps create_directories from throwing and is not looked at: the caller gets
  // the result of the write.
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // A temporary file renamed over the old one: a crash or a refused write keeps the previous accounts.
  return base::write_file_atomic(file, saved_accounts_to_json(accounts));
}

std::expected<void, std::error_code> save_saved_accounts(const SavedAccounts& accounts) {
  return save_saved_accounts(accounts_file_path(), accounts);
}

std::expected<void, std::error_code> update_saved_accounts(const std::filesystem::path& file,
                                                           const std::function<void(SavedAccounts&)>& change) {
  // The lock covers the load too, since a record saved by another holder between load and save
  // would be overwritten with older data. If `change` throws, nothing is saved and the guard
  // releases the lock.
  std::lock_guard g(accounts_file_lock());
  auto accounts = load_saved_accounts(file);
  change(accounts);
  return save_saved_accounts(file, accounts);
}

std::expected<void, std::error_code> update_saved_accounts(const std::function<void(SavedAccounts&)>& change) {
  return update_saved_accounts(accounts_file_path(), change);
}

// "return_email" is null both when the add began with nobody signed in and when the account it
// began from is no longer parked. A parked account with an empty e-mail gives "" instead.
nlohmann::json adding_account(const SavedAccounts& accounts) {
  if (!accounts.adding) return nullptr;
  json return_email = nullptr;
  if (const auto& from = accounts.adding->from) {
    for (const auto& p : accounts.parked) {
      if (p.user_id == *from) {
        return_email = p.email;
        break;
      }
    }
  }
  json out = json::object();
  out["return_email"] = std::move(return_email);
  out["email"] = accounts.adding->email ? json(*accounts.adding->email) : json(nullptr);
  return out;
}

nlohmann::json adding_account() { return adding_account(load_saved_accounts()); }

}  // namespace brunq::api

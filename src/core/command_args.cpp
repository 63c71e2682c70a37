/*
 * Turns the JSON arguments of one command call into typed values, or into a JSON string that names
 * the argument, the command and the reason. Each argument reader goes through one shared lookup,
 * tests the JSON type itself and copies the value out, so results do not depend on the call's
 * lifetime. A list of argument kinds known only at run time is checked through the ArgType
 * readers, keeping just the failure.
 */
#include <fmt/format.h>

#include "base/json_types.h"
#include "core/command_args.h"

namespace brunq::core {

namespace {

json invalid(const CommandCall& call, std::string_view key, std::string_view why) {
  return invalid_argument_text(call.command, key, why);
}

// Finds the key; answers the failure for a byte payload or (when required) a missing/null key.
std::expected<const json*, json> lookup(const CommandCall& call, std::string_view key, bool required) {
  // Comes before the key is looked at, so a byte payload fails optional arguments too instead of
  // reading as absent.
  if (call.bytes_payload)
    return std::unexpected(invalid(call, key, "expected a value, found a byte payload"));
  // Stays null when the arguments are no object or lack the key. An explicit JSON null gives a
  // non-null pointer to a null value, so the optional readers test for both. The pointer refers
  // into call.args and must not outlive it.
  const json* v = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) v = &*it;
  }
  if (required && (!v || v->is_null()))
    return std::unexpected(
        invalid(call, key, "the required key is missing"));
  return v;
}

json mismatch(const CommandCall& call, std::string_view key, const json& v, std::string_view expected) {
  return invalid(call, key, base::invalid_type_text(v, expected));
}

}  // namespace

// For key "id", command "open" and the reason "the required key is missing" the text is: invalid
// argument `id` of command `open`: the required key is missing.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid argument `{}` of command `{}`: {}", key, command, why);
}

std::expected<std::string, json> arg_text(const CommandCall& call, std::string_view key) {
  // Here `!v` means the lookup failed, `*v` is the pointer and `**v` the JSON value; with required
  // set, the pointer is never null on success.
  auto v = lookup(call, key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(mismatch(call, key, **v, "a string"));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, json> arg_optional_text(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(mismatch(call, key, **v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<bool, json> arg_bool(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(mismatch(call, key, **v, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<double, json> arg_number(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return std::unexpected(v.error());
  // Integers pass as well: 3 gives 3.0, while the text "3" is refused. Whole numbers beyond 2^53
  // may be rounded by the conversion to double.
  if (!(*v)->is_number()) return std::unexpected(mismatch(call, key, **v, "a number"));
  return (*v)->get<double>();
}

std::expected<json, json> arg_object(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return std::unexpected(mismatch(call, key, **v, "a map"));
  return **v;
}

std::expected<json, json> arg_optional_object(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return json::object();
  if (!(*v)->is_object()) return std::unexpected(mismatch(call, key, **v, "a map"));
  return **v;
}

std::expected<json, json> arg_value(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return std::unexpected(v.error());
  // A missing key and an explicit null both come back as JSON null, so the caller cannot tell them
  // apart.
  return *v ? **v : json(nullptr);
}

std::expected<std::vector<std::string>, json> arg_text_list(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(mismatch(call, key, **v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    // The first item that is no string fails the whole list: ["a", 5, "b"] is refused at 5,
    // reported under the list's key without its position.
    if (!item.is_string()) return std::unexpected(mismatch(call, key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::string>, json> arg_optional_text_list(const CommandCall& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::vector<std::string>();
  if (!(*v)->is_array()) return std::unexpected(mismatch(call, key, **v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    // Only the list itself may be null; a null item fails like any other non-string.
    if (!item.is_string()) return std::unexpected(mismatch(call, key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// Reads one argument of a run-time list with the field type of its kind, and drops the value.
template <class... Types>
std::optional<json> check_kind(const CommandCall& call, const ArgSpec& arg) {
  // Stays empty when the read succeeds, but also when no type in the pack has the argument's kind,
  // so a new kind must be added to the caller's type list to be checked.
  std::optional<json> failure;
  auto check = [&]<class T>() {
    T out{};
    failure = ArgType<T>::read(call, arg.key, out);
  };
  ((ArgType<Types>::kind == arg.kind ? check.template operator()<Types>() : void()), ...);
  return failure;
}

}  // namespace

// Stops at the first failure in list order; the state is tested last, so a wrong argument is
// reported ahead of a missing state.
std::optional<json> check_listed_args(const CommandCall& call, const std::vector<ArgSpec>& args, bool needs_state) {
  for (const auto& arg : args) {
    auto failure = check_kind<std::string, std::optional<std::string>, bool, double, std::vector<std::string>,
                              ObjectArg, ValueArg, OptionalObjectArg, OptionalTextListArg>(call, arg);
    if (failure) return failure;
  }
  if (needs_state) {
    if (auto st = arg_state(call); !st) return std::move(st.error());
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<AppState>, json> arg_state(const CommandCall& call) {
  if (!call.state)
    return std::unexpected(json(fmt::format("state not managed for `state` in command `{}`", call.command)));
  // The caller shares ownership, so the state lives at least as long as the returned pointer is
  // kept.
  return call.state;
}

}  // namespace brunq::core

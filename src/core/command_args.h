// A command's call and its arguments. A command that takes arguments declares them once, as a struct whose
// fields name their keys; the dispatcher reads the call into that struct (checking each field in order,
// then the shared state) and hands it to the body, and the command list shows the same fields.
//
//   struct LocaleArgs {
//     std::string locale;
//     static constexpr auto fields = std::tuple{core::field("locale", &LocaleArgs::locale)};
//   };
//
// Argument kinds follow the field types: std::string is text, std::optional<std::string> optional_text,
// bool boolean, double number, std::vector<std::string> text_list; the wrappers below stand for the kinds
// whose C++ type alone would be ambiguous.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/bridge.h"

namespace brunq::host {
class Host;
}

namespace brunq::core {

class AppState;
class Context;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using host::CommandResult;

// One call of a command, as its body receives it.
struct CommandCall {
  std::string command;
  json args = json::object();  // the call's argument object
  bool bytes_payload = false;  // the call carried raw bytes instead of an object
  std::string window;          // label of the calling window
  std::shared_ptr<AppState> state;  // null when no AppState is managed
  host::Host* host = nullptr;
  Context* context = nullptr;  // the back end the command runs in
};

enum class ArgKind : std::uint8_t {
  text,
  optional_text,
  boolean,
  number,
  object,
  value,
  text_list,
  optional_object,
  optional_text_list,
};

// "text", "optional_text", "boolean", "number", "object", "value", "text_list", "optional_object",
// "optional_text_list".
std::string_view arg_kind_name(ArgKind kind);

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

// Argument extraction: each answers the value or the failure text the caller answers with.
// Missing key / wrong JSON type / byte payload give the invalid-argument text naming key and command.
std::expected<std::string, json> arg_text(const CommandCall& call, std::string_view key);
std::expected<std::optional<std::string>, json> arg_optional_text(const CommandCall& call, std::string_view key);
std::expected<bool, json> arg_bool(const CommandCall& call, std::string_view key);
std::expected<double, json> arg_number(const CommandCall& call, std::string_view key);
std::expected<json, json> arg_object(const CommandCall& call, std::string_view key);
std::expected<json, json> arg_value(const CommandCall& call, std::string_view key);
// An object, or an empty one when the key is absent or null.
std::expected<json, json> arg_optional_object(const CommandCall& call, std::string_view key);
std::expected<std::vector<std::string>, json> arg_text_list(const CommandCall& call, std::string_view key);
// A list of texts, or an empty one when the key is absent or null.
std::expected<std::vector<std::string>, json> arg_optional_text_list(const CommandCall& call, std::string_view key);
// The state-not-managed failure when the call has no AppState.
std::expected<std::shared_ptr<AppState>, json> arg_state(const CommandCall& call);

// The invalid-argument failure text: "invalid argument `<key>` of command `<command>`: <why>".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why);

// Field types for the kinds a plain C++ type would leave ambiguous.
struct ObjectArg {  // object: a map, required
  json value = json::object();
};
struct ValueArg {  // value: any JSON value, null when absent
  json value;
};
struct OptionalObjectArg {  // optional_object: a map, empty when absent or null
  json value = json::object();
};
struct OptionalTextListArg {  // optional_text_list: texts, none when absent or null
  std::vector<std::string> value;
};

// One field of an argument struct: the call's key and the member it fills.
template <class Args, class T>
struct ArgField {
  std::string_view key;
  T Args::*member;
};

template <class Args, class T>
constexpr ArgField<Args, T> field(std::string_view key, T Args::*member) {
  return {key, member};
}

// What a command without arguments reads.
struct NoArgs {
  static constexpr std::tuple<> fields{};
};

// The kind of a field type and how a call's value is read into it: a plain type is filled itself, a wrapper
// through its `value`.
template <class T>
struct ArgType;

namespace args_detail {
template <class T>
T& slot(T& out) {
  return out;
}
inline json& slot(ObjectArg& out) { return out.value; }
inline json& slot(ValueArg& out) { return out.value; }
inline json& slot(OptionalObjectArg& out) { return out.value; }
inline std::vector<std::string>& slot(OptionalTextListArg& out) { return out.value; }

template <class T, ArgKind Kind, auto Reader>
struct ArgReader {
  static constexpr ArgKind kind = Kind;
  static std::optional<json> read(const CommandCall& c, std::string_view k, T& out) {
    auto read = Reader(c, k);
    if (!read) return std::move(read.error());
    slot(out) = std::move(*read);
    return std::nullopt;
  }
};
}  // namespace args_detail

// clang-format off
template <> struct ArgType<std::string> : args_detail::ArgReader<std::string, ArgKind::text, &arg_text> {};
template <> struct ArgType<std::optional<std::string>>
    : args_detail::ArgReader<std::optional<std::string>, ArgKind::optional_text, &arg_optional_text> {};
template <> struct ArgType<bool> : args_detail::ArgReader<bool, ArgKind::boolean, &arg_bool> {};
template <> struct ArgType<double> : args_detail::ArgReader<double, ArgKind::number, &arg_number> {};
template <> struct ArgType<std::vector<std::string>>
    : args_detail::ArgReader<std::vector<std::string>, ArgKind::text_list, &arg_text_list> {};
template <> struct ArgType<ObjectArg> : args_detail::ArgReader<ObjectArg, ArgKind::object, &arg_object> {};
template <> struct ArgType<ValueArg> : args_detail::ArgReader<ValueArg, ArgKind::value, &arg_value> {};
template <> struct ArgType<OptionalObjectArg>
    : args_detail::ArgReader<OptionalObjectArg, ArgKind::optional_object, &arg_optional_object> {};
template <> struct ArgType<OptionalTextListArg>
    : args_detail::ArgReader<OptionalTextListArg, ArgKind::optional_text_list, &arg_optional_text_list> {};
// clang-format on

// The declared arguments of `Args`, in field order.
template <class Args>
std::vector<ArgSpec> arg_specs() {
  return std::apply(
      [](const auto&... f) {
        return std::vector<ArgSpec>{
            ArgSpec{std::string(f.key), ArgType<std::remove_cvref_t<decltype(std::declval<Args&>().*(f.member))>>::kind}...};
      },
      Args::fields);
}

// Checks the call's arguments against a list known only at run time, then the state: the first failure, or
// nothing.
std::optional<json> check_listed_args(const CommandCall& call, const std::vector<ArgSpec>& args, bool needs_state);

// Reads the call into `Args`, field by field, then checks the state when the command needs it: the first
// failure, or the filled struct.
template <class Args>
std::expected<Args, json> read_call(const CommandCall& call, bool needs_state) {
  Args args{};
  std::optional<json> failure;
  auto read_one = [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(args.*(f.member))>;
    if (!failure) failure = ArgType<T>::read(call, f.key, args.*(f.member));
  };
  std::apply([&](const auto&... f) { (read_one(f), ...); }, Args::fields);
  if (!failure && needs_state) {
    if (auto st = arg_state(call); !st) failure = std::move(st.error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  return args;
}

}  // namespace brunq::core

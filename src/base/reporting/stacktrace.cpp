/*
 * Captures call stacks and turns them into JSON frames in two steps. capture_stack gathers raw
 * addresses, while symbol lookup and demangling wait until stack_frames is called on the result.
 */
#include "base/reporting/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brunq::base::reporting {

namespace {

constexpr int kMaxFrames = 64;

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// backtrace_symbols gives "binary(symbol+0xoff) [0xaddr]"; symbol and offset may be missing.
void parse_symbol_line(std::string_view line, nlohmann::json& frame) {
  auto open = line.find('(');
  auto close = line.find(')', open == std::string_view::npos ? 0 : open);
  std::string_view binary = line.substr(0, open == std::string_view::npos ? line.find(' ') : open);
  if (!binary.empty()) frame["package"] = std::string(binary);
  if (open == std::string_view::npos || close == std::string_view::npos) return;
  std::string_view inside = line.substr(open + 1, close - open - 1);
  auto plus = inside.find('+');
  // Without a '+', npos takes the whole text; for "(+0x1f)" the symbol is empty and the frame gets
  // no function name.
  std::string_view symbol = inside.substr(0, plus);
  if (!symbol.empty()) frame["function"] = demangle(std::string(symbol));
}

}  // namespace

RawStack capture_stack(int skip) {
  // The 8 spare slots make room for skipped frames: with skip 2 the loop starts at index 3 and can
  // still collect 64 frames, up to index 66.
  void* buf[kMaxFrames + 8];
  int n = ::backtrace(buf, kMaxFrames + 8);
  RawStack out;
  // One more for this function itself.
  for (int i = skip + 1; i < n && static_cast<int>(out.addresses.size()) < kMaxFrames; ++i)
    out.addresses.push_back(buf[i]);
  return out;
}

nlohmann::json stack_frames(const RawStack& stack) {
  nlohmann::json frames = nlohmann::json::array();
  if (stack.addresses.empty()) return frames;
  int n = static_cast<int>(stack.addresses.size());
  // One malloc'd block holds the array and its strings, so a single free releases both. If it is
  // null, frames carry just their address.
  std::unique_ptr<char*, decltype(&std::free)> lines(
      ::backtrace_symbols(const_cast<void* const*>(stack.addresses.data()), n), &std::free);
  // backtrace lists the innermost call first; walking backwards puts the outermost first.
  for (int i = n - 1; i >= 0; --i) {
    nlohmann::json frame = nlohmann::json::object();
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(stack.addresses[i]));
    if (lines) parse_symbol_line(lines.get()[i], frame);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The first backtrace call may load libgcc and allocate memory; making it early spares a later
// capture that cost.
void warm_up_stack_capture() {
  void* buf[2];
  ::backtrace(buf, 2);
}

}  // namespace brunq::base::reporting

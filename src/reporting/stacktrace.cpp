/*
 * Records raw stack addresses and later turns them into JSON frames, with a separate listing of
 * the loaded ELF images those addresses fall in. Names come from parsing the text of
 * backtrace_symbols, and build ids from the note segments already mapped in memory. The two
 * outputs meet through absolute addresses: a frame's address lies between an image's start and its
 * start plus size.
 */
#include "reporting/stacktrace.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brunq::reporting {

namespace {

constexpr int kMaxFrames = 64;

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  // Names that are not mangled C++, such as "main", make the demangler report an error and are
  // returned as they came. The buffer is malloc'ed, hence the free deleter.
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
  // For "./app(_Z3foov+0x1c) [0x55]" the package is "./app" and the function "foo()". With
  // "(+0x1c)" the symbol part is empty and no function is set.
  std::string_view symbol = inside.substr(0, plus);
  if (!symbol.empty()) frame["function"] = demangle(std::string(symbol));
}

// The GNU build id from the image's note segments; empty when it has none.
std::string build_id_hex(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Program headers hold link-time addresses; adding the load bias gives the place in memory.
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const auto* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes, so a 5-byte name takes up 8. The header's
      // sizes exclude that padding.
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note->n_descsz + 3) & ~3u);
      if (next > end) break;
      // The name's length of 4 counts its terminating NUL, while the comparison covers the three
      // letters.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::string_view(reinterpret_cast<const char*>(name), 3) == "GNU") {
        std::string hex;
        for (unsigned j = 0; j < note->n_descsz; ++j) hex += fmt::format("{:02x}", desc[j]);
        return hex;
      }
      p = next;
    }
  }
  return {};
}

// The first 16 bytes of the build id as a GUID whose first three fields are little-endian.
std::string debug_id_of(const std::string& hex) {
  if (hex.size() < 32) return {};
  // Reverses byte order by walking the hex pairs backwards. The id
  // 00112233445566778899aabbccddeeff becomes 33221100-5544-7766-8899-aabbccddeeff; bytes after the
  // sixteenth are not used.
  auto swapped = [&](size_t pos, size_t bytes) {
    std::string out;
    for (size_t b = bytes; b-- > 0;) out += hex.substr(pos + b * 2, 2);
    return out;
  };
  return swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

nlohmann::json loaded_images() {
  nlohmann::json images = nlohmann::json::array();
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& out = *static_cast<nlohmann::json*>(data);
        ElfW(Addr) low = ~ElfW(Addr){0}, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // The image spans from its lowest loaded segment to its highest end. A program linked at
          // 0x400000 with a load bias of 0 gets image_addr 0x400000.
          low = std::min(low, ph.p_vaddr);
          high = std::max(high, ph.p_vaddr + ph.p_memsz);
        }
        if (high <= low) return 0;
        std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
        if (file.empty()) {
          // The main program is reported first and has an empty name, so an empty name while the
          // list is empty means this executable. Returning 0 continues the iteration.
          if (!out.empty()) return 0;  // the vdso and friends: no file to symbolicate from
          file = own_executable();
        }
        nlohmann::json image = {{"type", "elf"},
                                {"code_file", file},
                                {"image_addr", fmt::format("{:#x}", info->dlpi_addr + low)},
                                {"image_size", high - low}};
        std::string id = build_id_hex(info);
        if (!id.empty()) {
          image["code_id"] = id;
          image["debug_id"] = debug_id_of(id);
        }
        out.push_back(std::move(image));
        return 0;
      },
      &images);
  return images;
}

RawStack capture_stack(int skip) {
  // The 8 spare slots make up for skipped frames: with skip 2, three entries are dropped from at
  // most 72, still leaving enough for 64.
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
  // backtrace_symbols returns a single malloc'ed block holding both the pointers and the strings,
  // so one free releases everything. If it returns null, the frames carry addresses only.
  std::unique_ptr<char*, decltype(&std::free)> lines(
      ::backtrace_symbols(const_cast<void* const*>(stack.addresses.data()), n), &std::free);
  // Walks backwards because the capture is innermost first and the output is outermost first.
  for (int i = n - 1; i >= 0; --i) {
    nlohmann::json frame = nlohmann::json::object();
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(stack.addresses[i]));
    if (lines) parse_symbol_line(lines.get()[i], frame);
    frames.push_back(std::move(frame));
  }
  return frames;
}

void warm_up_stack_capture() {
  void* buf[2];
  ::backtrace(buf, 2);
}

}  // namespace brunq::reporting

#include "native/linux/ffmpeg_library.h"

#include <dlfcn.h>

#include <mutex>

namespace brunq::native {

namespace {

#define BRUNQ_STRINGIFY2(x) #x
#define BRUNQ_STRINGIFY(x) BRUNQ_STRINGIFY2(x)

struct Opened {
  FfmpegLibrary library;
  std::string error;
};

// The three libraries, each by the soname of the major version whose headers the encoder was built with.
Opened open_ffmpeg() {
  Opened out;
  struct Lib {
    const char* soname;
    void* handle = nullptr;
  };
  Lib avutil{"libavutil.so." BRUNQ_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)};
  Lib avcodec{"libavcodec.so." BRUNQ_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)};
  Lib avformat{"libavformat.so." BRUNQ_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
  for (Lib* lib : {&avutil, &avcodec, &avformat}) {
    lib->handle = ::dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
      const char* why = ::dlerror();
      out.error = std::string("cannot load ") + lib->soname + ": " + (why ? why : "unknown error");
      return out;
    }
  }
#define BRUNQ_FFMPEG_RESOLVE(lib, name)                                                                          \
  out.library.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib.handle, #name));                          \
  if (!out.library.name) {                                                                                       \
    out.error = std::string("no ") + #name + " in " + lib.soname;                                                \
    return out;                                                                                                  \
  }
  BRUNQ_FFMPEG_FUNCTIONS(BRUNQ_FFMPEG_RESOLVE)
#undef BRUNQ_FFMPEG_RESOLVE
  return out;
}

}  // namespace

std::expected<const FfmpegLibrary*, std::string> ffmpeg_library() {
  static std::once_flag once;
  static Opened opened;
  std::call_once(once, [] { opened = open_ffmpeg(); });
  if (!opened.error.empty()) return std::unexpected(opened.error);
  return &opened.library;
}

}  // namespace brunq::native

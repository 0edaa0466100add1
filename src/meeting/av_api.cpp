#include "meeting/av_api.h"

#include <dlfcn.h>

#include <type_traits>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
}

namespace tavolet::meeting {

const AvApi* av_api() {
  static const AvApi* loaded = []() -> const AvApi* {
    // Sonames of the versions the headers describe: the system's own library search, as linking would.
    const char* names[] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                           "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
                           "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                           "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
    void* handles[4] = {};
    for (int i = 0; i < 4; ++i) {
      handles[i] = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
      if (!handles[i]) return nullptr;
    }
    auto* api = new AvApi;
    bool complete = true;
    auto bind = [&](auto& member, const char* name) {
      for (void* handle : handles)
        if (void* found = dlsym(handle, name)) {
          member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(found);
          return;
        }
      complete = false;
    };
#define TAVOLET_AV_BIND(name) bind(api->name, #name);
    TAVOLET_AV_FUNCTIONS(TAVOLET_AV_BIND)
#undef TAVOLET_AV_BIND
    if (!complete) {
      delete api;
      return nullptr;
    }
    // The libraries' own messages would go to standard error; every failure is answered as a code.
    api->av_log_set_level(AV_LOG_QUIET);
    return api;
  }();
  return loaded;
}

}  // namespace tavolet::meeting

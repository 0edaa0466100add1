#include "ocr/paddle/log.h"

#include <spdlog/spdlog.h>

namespace tavolet::ocr {

void pipeline_log(PipelineLogLevel level, std::string_view module, std::string_view message) {
  auto spd_level = spdlog::level::debug;
  switch (level) {
    case PipelineLogLevel::debug:
      spd_level = spdlog::level::debug;
      break;
    case PipelineLogLevel::info:
      spd_level = spdlog::level::info;
      break;
    case PipelineLogLevel::warning:
      spd_level = spdlog::level::warn;
      break;
    case PipelineLogLevel::error:
      spd_level = spdlog::level::err;
      break;
  }
  if (!spdlog::should_log(spd_level)) return;
  spdlog::log(spd_level, "[{}] {}", module, message);
}

}  // namespace tavolet::ocr

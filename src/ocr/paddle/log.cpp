/*
 * Maps the pipeline's log levels onto the core logger's and writes one line per call, under a
 * module target when the name starts with the root module and under a named target otherwise.
 */
#include "ocr/paddle/log.h"

#include "core/log.h"

namespace tavolet::ocr {

void pipeline_log(PipelineLogLevel level, std::string_view module, std::string_view message) {
  // A level outside the four enumerators matches no case and is logged as debug.
  core::log::Level core_level = core::log::Level::debug;
  switch (level) {
    case PipelineLogLevel::debug:
      core_level = core::log::Level::debug;
      break;
    case PipelineLogLevel::info:
      core_level = core::log::Level::info;
      break;
    case PipelineLogLevel::warning:
      core_level = core::log::Level::warn;
      break;
    case PipelineLogLevel::error:
      core_level = core::log::Level::error;
      break;
  }
  // The pipeline's own targets stand beside the application's module paths, not under them.
  const core::log::Target target = module.starts_with(core::log::kRootModule)
                                       ? core::log::Target(module)
                                       : core::log::Target::named(module);
  core::log::Line(core_level, target).text(message);
}

}  // namespace tavolet::ocr

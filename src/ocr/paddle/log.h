// Where the pipeline's plain-sentence log lines go: one place, so that the pipeline does not depend on how
// the application's log facade is configured.
#pragma once

#include <string_view>

namespace tavolet::ocr {

enum class PipelineLogLevel { debug, info, warning, error };

// module: the pipeline's own log target ("paddle_ocr", "paddle_ocr::rec", "paddle_ocr::decode").
void pipeline_log(PipelineLogLevel level, std::string_view module, std::string_view message);

}  // namespace tavolet::ocr

// The version of the program's next build in the updater's desktop test: linked ahead of the core library,
// it replaces the product version's own object file.
#include "core/version.h"

namespace tavolet::core {

const char* const kProductVersion = "0.2.19";

}  // namespace tavolet::core

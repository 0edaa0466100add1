// Alone in its object file: a program that links a definition of its own ahead of the library (the
// updater's desktop test builds the same program as its next version) leaves this one out.
#include "core/version.h"

namespace tavolet::core {

const char* const kProductVersion = "0.2.18";

}  // namespace tavolet::core

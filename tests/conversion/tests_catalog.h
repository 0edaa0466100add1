// Every conversion test runs on the scripted catalogue: it is installed before the first test reads it.
#pragma once

#include "conversion_fixture.h"

namespace tavolet::conversion::testing {

inline const bool kScriptedCatalogInstalled = replace_conversion_catalog_text(scripted_catalog_text());

}  // namespace tavolet::conversion::testing

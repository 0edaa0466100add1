/*
 * Runs a table of made-up facts through the function that picks a replacement input method, so the
 * cases need no running input method server and change no environment variable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/input_method.h"

namespace tavolet::platform::desktop {
namespace {

// The name after "@im=" counts only if a matching "@server=" entry is listed: "@foo=bar@im=ibus"
// with "@server=ibus" gives "ibus", while "@im=fcitx" with only "@server=ibus" falls back to the
// simple context.
TEST(InputMethodChoice, XimGivesWayToItsServersOwnModuleOrTheSimpleContextAndOtherModulesStay) {
  struct Case {
    const char* what;
    InputMethodFacts facts;
    // Empty means the module in use stays, which is also expected when the module name is empty.
    std::optional<std::string> replacement;
  };
  const std::string simple(kSimpleInputMethod);
  const std::vector<Case> cases = {
      {"xim with no XMODIFIERS", {"xim", std::nullopt, {}}, simple},
      {"xim naming no method", {"xim", "@im=none", {"@server=fcitx"}}, simple},
      {"xim naming a method no server answers", {"xim", "@im=fcitx", {}}, simple},
      {"xim naming another server than the one running", {"xim", "@im=fcitx", {"@server=ibus"}}, simple},
      {"xim answered by its server", {"xim", "@im=fcitx", {"@server=ibus", "@server=fcitx"}}, "fcitx"},
      {"xim answered, other modifiers around", {"xim", "@foo=bar@im=ibus", {"@server=ibus"}}, "ibus"},
      {"a server's own module", {"ibus", std::nullopt, {}}, std::nullopt},
      {"fcitx's own module", {"fcitx", "@im=fcitx", {}}, std::nullopt},
      {"already simple", {"gtk-im-context-simple", std::nullopt, {}}, std::nullopt},
      {"no module at all", {"", std::nullopt, {}}, std::nullopt},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(replacement_input_method(c.facts), c.replacement) << c.what;
}

}  // namespace
}  // namespace tavolet::platform::desktop

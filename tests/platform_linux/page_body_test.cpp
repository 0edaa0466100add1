// A page that sends a 200 MB body to a small command, on a private X server: the host stops reading as
// soon as the body passes the command's bound and answers its size code, holding no more than that bound
// beyond what WebKit itself holds, while the pet's page keeps being answered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/x_harness.h"

namespace tavolet {
namespace {

using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::XSession;

TEST(PageBodiesOnTheDesktop, A200MegabyteBodyToASmallCommandIsCutOffWithoutHoldingItOrStoppingThePet) {
  std::string error;
  auto session = XSession::start({}, &error);
  ASSERT_TRUE(session) << error;
  auto probe = ChildProcess::start({TAVOLET_PAGE_BODY_PROBE_PATH}, session->environment(),
                                   session->root() / "probe.log", &error);
  ASSERT_TRUE(probe) << error;
  const auto status = probe->wait_for_exit(280s);
  ASSERT_EQ(status, std::optional<int>(0)) << probe->output();
  const std::string output = probe->output();
  const auto line = output.find("probe_result ");
  ASSERT_NE(line, std::string::npos) << output;
  const auto result =
      nlohmann::json::parse(output.substr(line + 13, output.find('\n', line) - line - 13), nullptr, false);
  ASSERT_TRUE(result.is_object()) << output;
  SCOPED_TRACE(result.dump());

  // The page reads the error as JSON text.
  EXPECT_EQ(result["answer"], "\"body_too_large\"");
  // WebKit hands the whole body over before the host sees it, at twice its size in this process, for the
  // reference as well; reading stops at the command's megabyte and adds next to nothing to that.
  EXPECT_LT(result["small"]["residentGrowthKib"].get<long>(),
            result["reference"]["residentGrowthKib"].get<long>() + 8 * 1024);
  // The loop pauses no longer than for WebKit's own hand-over, give or take a generous second, and the
  // pet's page is answered meanwhile.
  EXPECT_LT(result["small"]["longestPauseMs"].get<long>(),
            result["reference"]["longestPauseMs"].get<long>() + 1000);
  EXPECT_GT(result["small"]["pings"].get<int>(), 0);
}

}  // namespace
}  // namespace tavolet

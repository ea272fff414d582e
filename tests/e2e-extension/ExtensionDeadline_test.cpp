/*
 * Starts the extension with the group container present but no listener on its socket. It expects
 * one started announcement, then exit status 2 with the app-not-ready message no sooner than 20
 * seconds and well before 60.
 */
#include <gtest/gtest.h>

#include "tests/e2e-extension/DeviceFixture.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

class ExtensionDeadline : public DeviceFixture {};

TEST_F(ExtensionDeadline, NobodyListeningEndsWithAppNotReadyAfterTwentySeconds) {
  container();  // the group's container exists, but no app listens there
  const auto t0 = std::chrono::steady_clock::now();
  auto ext = startExtension({"--width", "390", "--height", "844"});
  EXPECT_TRUE(waitSeen(std::string(group) + ".broadcast.started"));
  auto status = ext->wait(90s);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(ext->stderrText, "Open Kestrel and start your bodycam from there.\n");
  // The 20-second lower bound shows the extension waited out its deadline rather than failing
  // early.
  EXPECT_GE(elapsed, 20.0);
  EXPECT_LT(elapsed, 60.0);
  EXPECT_EQ(seen().size(), 1u);  // started only
}

}  // namespace
}  // namespace kestrel::testing

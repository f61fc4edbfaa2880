// The tray test runs the application object on the test desktop's display, in private folders.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment(
    {.name = "murmly-tray-tests",
     .display = murmly::testing::QtTestEnvironment::Display::desktopWhenPresent,
     .keepRunningWithoutWindows = true}));
}  // namespace

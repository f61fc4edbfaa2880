// The dictation tests run on the test desktop's display when there is one.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment(
        {.name = "murmly-dictation-tests", .display = murmly::testing::QtTestEnvironment::Display::desktopWhenPresent}));
}  // namespace

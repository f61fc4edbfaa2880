// The views are built, laid out and clicked offscreen.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment({.name = "murmly-views-tests"}));
}  // namespace

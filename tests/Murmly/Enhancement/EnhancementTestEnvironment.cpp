// The enhancement tests keep their settings in private folders and their keys where each test
// puts them; no widgets.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(
    new murmly::testing::QtTestEnvironment({.name = "murmly-enhancement-tests", .widgets = false}));
}  // namespace

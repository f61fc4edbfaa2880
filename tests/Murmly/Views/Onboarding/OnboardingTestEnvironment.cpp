// The onboarding runs offscreen, its API keys in memory.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment({.name = "murmly-onboarding-tests", .memoryKeychain = true}));
}  // namespace

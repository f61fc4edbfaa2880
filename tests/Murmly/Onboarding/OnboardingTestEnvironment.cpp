#include "tests/support/ViewTestEnvironment.hpp"

namespace {
const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::ViewTestEnvironment("murmly.onboarding.tests"));
}  // namespace

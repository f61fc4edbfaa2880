// The settings window runs offscreen, its API keys in memory.
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "tests/support/QtTestEnvironment.hpp"

namespace {
// Tests read the end state of every animation at once; the motion tests switch this off.
[[maybe_unused]] const bool instantMotion = (murmly::Motion::setInstant(true), true);
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment({.name = "murmly-settings-tests", .memoryKeychain = true, .started = murmly::Appearance::followDesktop}));
}  // namespace

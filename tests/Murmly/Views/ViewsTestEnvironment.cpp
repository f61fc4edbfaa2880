// The views are built, laid out and clicked offscreen.
#include "Murmly/Views/Widgets/Motion.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "tests/support/QtTestEnvironment.hpp"

namespace {
// Tests read the end state of every animation at once; the motion tests switch this off.
[[maybe_unused]] const bool instantMotion = (murmly::Motion::setInstant(true), true);
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment({.name = "murmly-views-tests", .started = murmly::Appearance::followDesktop}));
}  // namespace

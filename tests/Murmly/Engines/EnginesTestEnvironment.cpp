// The model manager reports back to the thread of a QCoreApplication; no widgets.
#include "tests/support/QtTestEnvironment.hpp"

namespace {
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new murmly::testing::QtTestEnvironment({.name = "murmly-engines-tests", .widgets = false}));
}  // namespace

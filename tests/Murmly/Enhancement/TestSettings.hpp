#pragma once

// The test executables of this folder keep their settings in a private temporary folder (the
// test environment points XDG_CONFIG_HOME there before any test runs).

namespace murmly::test {

/// Removes every setting that text enhancement reads or writes.
void clearEnhancementSettings();

}  // namespace murmly::test

#pragma once

// The test executables of this folder keep their settings in a private temporary folder:
// XDG_CONFIG_HOME (and the data and cache folders) are pointed there before any test runs, so
// the user's own settings are never read or written.

namespace murmly::test {

/// Removes every setting that text enhancement reads or writes.
void clearEnhancementSettings();

}  // namespace murmly::test

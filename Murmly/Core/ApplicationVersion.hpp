#pragma once

namespace murmly {

// The version of Murmly the user runs: shown in the settings and compared with the update feed.
inline constexpr const char* applicationVersion = "1.0.0";

}  // namespace murmly

#pragma once

#include <vector>

namespace benchsupport {

/// Speech-like test audio at 16 kHz: a few harmonics with a wandering pitch, amplitude-modulated
/// into syllables, plus a little noise. The same for every call.
std::vector<float> speechLikeAudio(double seconds);

}  // namespace benchsupport

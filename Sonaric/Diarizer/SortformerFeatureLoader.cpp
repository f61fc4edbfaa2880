#include "Sonaric/Diarizer/SortformerFeatureLoader.hpp"

#include "Sonaric/Features/NeMoMelSpectrogram.hpp"

#include <algorithm>
#include <cstddef>

namespace sonaric {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen(config.chunkLen * SortformerConfig::subsamplingFactor),
      melFeatures(SortformerConfig::melFeatures) {
    NeMoMelSpectrogram mel;
    auto features = mel.computeFlat(audio, 0.0f);
    featSeq = std::move(features.mel);
    featLength = features.melLength;
    featSeqLength = features.numFrames;
    numChunks = chunkLen > 0 ? std::max(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Window> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    if (endFeat + rc > featLength) return std::nullopt;
    Window window;
    window.leftOffset = std::min(startFeat, lc);
    const int from = startFeat - window.leftOffset;
    const int to = endFeat + rc;
    const auto width = static_cast<std::size_t>(melFeatures);
    window.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * width),
                                featSeq.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to) * width));
    window.chunkLength = std::max(0, std::min(to - from, featSeqLength - startFeat + window.leftOffset));
    window.rightOffset = rc;
    startFeat = endFeat;
    return window;
}

}  // namespace sonaric

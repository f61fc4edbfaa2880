#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerStreamingState.hpp"
#include "Sonaric/Diarizer/StreamingUpdateResult.hpp"

#include <span>
#include <vector>

namespace sonaric {

/// Keeps a Sortformer stream's memory after every model run: appends the window's chunk
/// embeddings to the FIFO, moves the FIFO's oldest frames into the speaker cache when it
/// overflows (averaging silent ones into the mean silence embedding), and compresses an
/// overflowing speaker cache back to its capacity by scoring every frame per speaker and keeping
/// the best ones of each, grouped by speaker with a few silence rows after each group.
///
/// The model's probabilities of one window (`preds`) are laid out, frame-major, as the S valid
/// speaker-cache rows, the F valid FIFO rows, then the window's frames: L left context (ignored),
/// C chunk frames (confirmed), R right context (tentative).
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(const SortformerConfig& config);

    /// Updates `state` in place. `chunk` holds the window's embeddings (T rows of
    /// preEncoderDims), `leftContext` and `rightContext` are frame counts of the window.
    /// Throws SortformerError insufficientPredsLength / insufficientChunkLength when the arrays
    /// are too short; an error leaves the state unchanged, apart from the FIFO probabilities,
    /// which are refreshed first.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    /// 1 / (1 + e^-x) of every element.
    static std::vector<float> applySigmoid(std::span<const float> values);

    const SortformerConfig& config() const { return config_; }

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                              std::span<const float> preds, int frames) const;
    void compressSpeakerCache(SortformerStreamingState& state) const;

    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonaric

#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/SpeakerCountConstraints.hpp"
#include "Sonaric/OfflineDiarizer/VBxOutput.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

/// Variational Bayes clustering of PLDA features (zero mean, diagonal across-class covariance
/// psi, identity within-class covariance, no transitions between frames), started from the
/// agglomerative labels, with an optional K-means re-clustering into speaker-count bounds.
class VBxClustering {
public:
    /// `psi` is the PLDA psi vector, one value per feature dimension.
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

    struct IterationResult {
        std::vector<double> gamma;  // N x K, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    /// VBx, then K-means to `minSpeakers` or `maxSpeakers` when the count lies outside them.
    VBxOutput cluster(const std::vector<std::vector<double>>& features, const std::vector<std::vector<double>>& embeddings,
                      const std::vector<int64_t>& warmStartLabels,
                      const std::optional<SpeakerCountConstraints>& constraints) const;
    /// One VBx run without bounds. Never throws.
    VBxOutput cluster(const std::vector<std::vector<double>>& features, const std::vector<int64_t>& warmStartLabels) const;

    /// The iteration core over flat arrays. Throws `ASRError::processingFailed` when a size does
    /// not fit the 32-bit BLAS interface.
    static IterationResult runIterations(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                                         const std::vector<double>& psi, std::vector<double> initialGamma,
                                         int64_t speakerCount, int64_t maxIterations, double tolerance, double fa,
                                         double fb, double initSmoothing);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace sonaric

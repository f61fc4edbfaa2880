#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonaric {

/// Projects 256-value speaker embeddings to 128 PLDA features with the PLDA projection model,
/// at most 32 rows per prediction, and carries the PLDA psi vector that VBx reads.
class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    const std::vector<double>& psi() const { return psi_; }

    /// One row of 128 per embedding, in order. Throws `invalidConfiguration` for an embedding
    /// without 256 values, `processingFailed` for a model without a usable "rho" output.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(const std::vector<float>& embedding) const;

    /// 0 unless both vectors have 128 values and non-zero norms.
    static double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

private:
    void warmUp() const;
    std::vector<std::vector<double>> processBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                                  size_t end) const;

    std::shared_ptr<coreml::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace sonaric

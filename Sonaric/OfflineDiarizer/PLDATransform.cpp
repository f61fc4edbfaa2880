#include "Sonaric/OfflineDiarizer/PLDATransform.hpp"

#include "Sonaric/CoreMLSupport/ANEMemoryUtils.hpp"
#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <cmath>
#include <string>

namespace sonaric {

PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()), logger_("OfflinePLDA") {}

void PLDATransform::warmUp() const {
    const auto array = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        coreml::MLMultiArrayDataType::float32);
    array->fill(0.0);
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", coreml::MLFeatureValue::withMultiArray(array)}});
    prefetchToNeuralEngine(*array);
    pldaRhoModel_->prediction(provider);
}

std::vector<std::vector<double>> PLDATransform::processBatch(const std::vector<std::vector<float>>& embeddings,
                                                             size_t begin, size_t end) const {
    const auto rows = static_cast<int64_t>(end - begin);
    if (rows == 0) return {};
    if (rows > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(rows));
    }
    const auto input = memoryOptimizer_->createAlignedArray({rows, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(input->dataPointer());
    for (size_t j = begin; j < end; ++j) {
        std::copy(embeddings[j].begin(), embeddings[j].end(), data + static_cast<int64_t>(j - begin) * input->strides()[0]);
    }
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", coreml::MLFeatureValue::withMultiArray(input)}});
    prefetchToNeuralEngine(*input);
    const auto output = pldaRhoModel_->prediction(provider);
    const auto value = output->featureValue("rho");
    const auto array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // Checked rather than trusted: a model that returns fewer values would be read past its end.
    if (array->count() < rows * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho model returned " + std::to_string(array->count()) +
                                                        " values for " + std::to_string(rows) + " embeddings");
    }
    std::vector<float> values(static_cast<size_t>(array->count()));
    array->copyTo(values.data());
    std::vector<std::vector<double>> result;
    for (int64_t r = 0; r < rows; ++r) {
        const auto* row = values.data() + r * rhoDimension;
        result.emplace_back(row, row + rhoDimension);
    }
    return result;
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    if (embeddings.empty()) return {};
    for (const auto& embedding : embeddings) {
        if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    try {
        warmUp();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> result;
    result.reserve(embeddings.size());
    for (size_t begin = 0; begin < embeddings.size(); begin += maxBatchSize) {
        const size_t end = std::min(embeddings.size(), begin + static_cast<size_t>(maxBatchSize));
        for (auto& row : processBatch(embeddings, begin, end)) result.push_back(std::move(row));
    }
    return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : rows.front();
}

double PLDATransform::cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
    if (static_cast<int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double norms = std::sqrt(na) * std::sqrt(nb);
    return norms > 0 ? dot / norms : 0;
}

}  // namespace sonaric

#include "Sonaric/Diarizer/EmbeddingExtractor.hpp"

#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace sonaric {

namespace {

/// Repeats the first `n` values of `data` until `total` values are filled.
void repeatToFill(float* data, std::int64_t n, std::int64_t total) {
    while (n > 0 && n < total) {
        const std::int64_t count = std::min(total - n, n);
        std::memcpy(data + n, data, static_cast<std::size_t>(count) * sizeof(float));
        n += count;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    auto waveform = memoryOptimizer_->createAlignedArray({3, waveformSamples}, coreml::MLMultiArrayDataType::float32);
    auto maskArray = memoryOptimizer_->createAlignedArray({3, frames}, coreml::MLMultiArrayDataType::float32);

    // Longer audio would spill into the other rows of the batch and overrun the mask; the model
    // sees one window, so only its first 160000 samples can count.
    const auto samples = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), waveformSamples);
    auto* wave = static_cast<float*>(waveform->dataPointer());
    std::memcpy(wave, audio.data(), static_cast<std::size_t>(samples) * sizeof(float));
    repeatToFill(wave, samples, waveformSamples);
    const std::int64_t keep = (frames * samples + waveformSamples / 2) / waveformSamples;

    auto* mask = static_cast<float*>(maskArray->dataPointer());
    embeddings.reserve(masks.size());
    for (const auto& speakerMask : masks) {
        const float activity = std::accumulate(speakerMask.begin(), speakerMask.end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        std::fill(mask, mask + 3 * frames, 0.0f);
        const std::int64_t copied = std::min<std::int64_t>(keep, static_cast<std::int64_t>(speakerMask.size()));
        std::memcpy(mask, speakerMask.data(), static_cast<std::size_t>(std::max<std::int64_t>(copied, 0)) * sizeof(float));
        repeatToFill(mask, copied, frames);

        ZeroCopyDiarizerFeatureProvider provider({{"waveform", coreml::MLFeatureValue::withMultiArray(waveform)},
                                                  {"mask", coreml::MLFeatureValue::withMultiArray(maskArray)}});
        const auto output = wespeakerModel_->prediction(provider);
        const auto value = output->featureValue("embedding");
        const auto& array = value ? value->multiArrayValue() : nullptr;
        if (!array) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        std::vector<float> all(static_cast<std::size_t>(array->count()));
        array->copyTo(all.data());
        // The embedding is row 0. A narrower row is returned as it is, so that the speaker
        // database refuses its size, instead of being filled up from the next row.
        const auto rowLength = array->shape().empty() ? all.size() : static_cast<std::size_t>(array->shape().back());
        all.resize(std::min({all.size(), rowLength, embeddingSize}));
        embeddings.push_back(std::move(all));
    }
    return embeddings;
}

}  // namespace sonaric

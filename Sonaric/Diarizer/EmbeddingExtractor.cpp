#include "Sonaric/Diarizer/EmbeddingExtractor.hpp"

#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"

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
    std::vector<std::vector<float>> embeddings(masks.size());
    if (masks.empty()) return embeddings;
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    auto waveform = memoryOptimizer_->createAlignedArray({batchRows, waveformSamples}, coreml::MLMultiArrayDataType::float32);
    auto maskArray = memoryOptimizer_->createAlignedArray({batchRows, frames}, coreml::MLMultiArrayDataType::float32);

    // Longer audio would spill into the other rows of the batch and overrun the mask; the model
    // sees one window, so only its first 160000 samples can count.
    const auto samples = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), waveformSamples);
    auto* wave = static_cast<float*>(waveform->dataPointer());
    std::memcpy(wave, audio.data(), static_cast<std::size_t>(samples) * sizeof(float));
    repeatToFill(wave, samples, waveformSamples);
    const std::int64_t keep = (frames * samples + waveformSamples / 2) / waveformSamples;

    // Speakers with too little activity never reach the model.
    std::vector<std::size_t> active;
    for (std::size_t k = 0; k < masks.size(); ++k) {
        const float activity = std::accumulate(masks[k].begin(), masks[k].end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings[k].assign(embeddingSize, 0.0f);
        } else {
            active.push_back(k);
        }
    }
    if (active.empty()) return embeddings;

    // The model's batch rows are independent, so up to three speakers share one prediction: the
    // chunk goes into every row and each speaker's mask into its own row. The embedding network
    // runs once per chunk instead of once per speaker over two rows of silence.
    // Rows are written through the arrays' strides: an aligned array pads each row (589 mask
    // frames take 592 places), so a row does not start where the previous one ends.
    for (std::int64_t row = 1; row < batchRows; ++row) {
        std::memcpy(wave + row * waveform->strides()[0], wave, waveformSamples * sizeof(float));
    }
    auto* mask = static_cast<float*>(maskArray->dataPointer());
    for (std::size_t first = 0; first < active.size(); first += batchRows) {
        const std::size_t count = std::min<std::size_t>(batchRows, active.size() - first);
        maskArray->fill(0.0);
        for (std::size_t r = 0; r < count; ++r) {
            const auto& speakerMask = masks[active[first + r]];
            float* rowMask = mask + static_cast<std::int64_t>(r) * maskArray->strides()[0];
            const std::int64_t copied = std::clamp<std::int64_t>(std::min<std::int64_t>(keep, static_cast<std::int64_t>(speakerMask.size())), 0, frames);
            std::memcpy(rowMask, speakerMask.data(), static_cast<std::size_t>(copied) * sizeof(float));
            repeatToFill(rowMask, copied, frames);
        }

        ZeroCopyDiarizerFeatureProvider provider({{"waveform", coreml::MLFeatureValue::withMultiArray(waveform)},
                                                  {"mask", coreml::MLFeatureValue::withMultiArray(maskArray)}});
        const auto output = wespeakerModel_->prediction(provider);
        const auto value = output->featureValue("embedding");
        const auto& array = value ? value->multiArrayValue() : nullptr;
        std::vector<float> all;
        std::size_t rowLength = 0, rows = 0;
        if (array) {
            all.resize(static_cast<std::size_t>(array->count()));
            array->copyTo(all.data());
            rowLength = array->shape().empty() ? all.size() : static_cast<std::size_t>(array->shape().back());
            rows = rowLength == 0 ? 0 : all.size() / rowLength;
        }
        for (std::size_t r = 0; r < count; ++r) {
            auto& embedding = embeddings[active[first + r]];
            if (!array) {
                embedding.assign(embeddingSize, 0.0f);
            } else if (r < rows) {
                // A narrower row is returned as it is, so that the speaker database refuses its
                // size, instead of being filled up from the next row.
                const auto begin = all.begin() + static_cast<std::ptrdiff_t>(r * rowLength);
                embedding.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(rowLength, embeddingSize)));
            }
        }
        if (array && rows < count) {
            throw DiarizerError::processingFailed("Embedding model returned " + std::to_string(rows) + " rows for " +
                                                  std::to_string(count) + " speakers");
        }
    }
    return embeddings;
}

}  // namespace sonaric

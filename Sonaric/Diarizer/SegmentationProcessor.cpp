#include "Sonaric/Diarizer/SegmentationProcessor.hpp"

#include "Sonaric/CoreMLSupport/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"

#include <algorithm>
#include <array>

namespace sonaric {

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

const std::array<std::array<float, 3>, SegmentationProcessor::powersetClasses>& SegmentationProcessor::powersetTable() {
    static const std::array<std::array<float, 3>, powersetClasses> table{{
        {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
    }};
    return table;
}

SegmentationProcessor::Output SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 coreml::MLModel& segmentationModel, int chunkSize) {
    auto input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
    const std::size_t n = std::min(audioChunk.size(), static_cast<std::size_t>(std::max(chunkSize, 0)));
    memoryOptimizer_->optimizedCopy(audioChunk.first(n), *input, 0, true);

    ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue::withMultiArray(input)}});
    auto output = segmentationModel.prediction(provider);
    const auto value = output->featureValue("segments");
    const auto& scores = value ? value->multiArrayValue() : nullptr;
    if (!scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const auto& shape = scores->shape();
    if (shape.size() != 3 || shape[2] != powersetClasses || shape[0] < 1) {
        // Any other layout would be read as the wrong frames; refuse it rather than guess.
        throw DiarizerError::processingFailed("Unexpected segments output shape from segmentation model");
    }
    const std::int64_t frames = shape[1];
    std::vector<float> all(static_cast<std::size_t>(scores->count()));
    scores->copyTo(all.data());

    Track track(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames)));
    const auto& table = powersetTable();
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* row = all.data() + f * powersetClasses;
        int best = 0;
        for (int c = 1; c < powersetClasses; ++c) {
            if (row[c] > row[best]) best = c;
        }
        track[0][static_cast<std::size_t>(f)].assign(table[static_cast<std::size_t>(best)].begin(),
                                                      table[static_cast<std::size_t>(best)].end());
    }
    return Output{std::move(track), std::move(output)};
}

}  // namespace sonaric

#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>

namespace sonaric {

/// A checked, copy-free view of the acoustic encoder's output ([1, 1024, frames] or
/// [1, frames, 1024], float32, any strides) that hands the decoder one frame at a time.
class EncoderFrameView {
public:
    /// Fails with ASRError::processingFailed: "Invalid encoder output shape: [..]",
    /// "Unsupported batch dimension: N", "Encoder hidden size mismatch: [..]", "Encoder output
    /// has no frames", "Unsupported encoder output type: <type>" (checked in this order).
    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, std::int64_t validLength);

    std::int64_t hiddenSize = 1024;
    /// Usable frames: the smaller of the frames in the array and the valid length.
    std::int64_t count = 0;
    std::shared_ptr<coreml::MLMultiArray> array;
    int timeAxis = 2;
    int hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    /// Offset added to every frame's start; 0, since the data pointer is the element of index 0.
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    /// Copies frame `index` (hiddenSize floats) into `destination`, every `destinationStride`-th
    /// element. Fails with processingFailed "Encoder frame index out of range: N" and the
    /// stride checks.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

/// "[d0, d1, ...]".
std::string shapeDescription(const std::vector<std::int64_t>& shape);

}  // namespace sonaric

#include "Sonaric/ASR/EncoderFrameView.hpp"

#include "Sonaric/ASR/ASRError.hpp"

#include <cblas.h>

#include <cstring>
#include <limits>
#include <string>

namespace sonaric {

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::string shapeDescription(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, std::int64_t validLength)
    : array(std::move(encoderOutput)) {
    const auto& shape = array->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeDescription(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    if (shape[1] == hiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == hiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeDescription(shape));
    }
    hiddenStride = array->strides()[static_cast<std::size_t>(hiddenAxis)];
    timeStride = array->strides()[static_cast<std::size_t>(timeAxis)];
    const std::int64_t frames = shape[static_cast<std::size_t>(timeAxis)];
    count = std::min(frames, validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array->dataType() != coreml::MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " + coreml::toString(array->dataType()));
    }
    basePointer = static_cast<const float*>(array->dataPointer());
    // The data pointer of an array is its element of index 0 whatever the signs of the strides,
    // so frames are found from it directly; counting back from the far end for a negative time
    // stride would read before the array's storage.
    timeBaseOffset = 0;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    // A negative BLAS increment walks from the far end of the vector; point at the element
    // BLAS takes as its first.
    const float* blasSource = hiddenStride < 0 ? source + hiddenStride * (hiddenSize - 1) : source;
    float* blasDestination = destinationStride < 0 ? destination + destinationStride * (hiddenSize - 1) : destination;
    cblas_scopy(static_cast<int>(hiddenSize), blasSource, static_cast<int>(hiddenStride), blasDestination,
                static_cast<int>(destinationStride));
}

}  // namespace sonaric

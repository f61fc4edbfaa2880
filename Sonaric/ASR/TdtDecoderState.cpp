#include "Sonaric/ASR/TdtDecoderState.hpp"

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstdlib>
#include <stdexcept>

namespace sonaric {

namespace {

std::shared_ptr<coreml::MLMultiArray> zeroedStateArray() {
    auto array = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{TdtDecoderState::layers, 1, TdtDecoderState::hiddenSize},
        coreml::MLMultiArrayDataType::float32);
    array->fill(0.0);
    return array;
}

}  // namespace

TdtDecoderState::TdtDecoderState() : hiddenState(zeroedStateArray()), cellState(zeroedStateArray()) {}

TdtDecoderState TdtDecoderState::makeZeroed() {
    try {
        return TdtDecoderState();
    } catch (const std::exception& e) {
        AppLogger("TDT").fault(std::string("Failed to allocate decoder state: ") + e.what());
        std::abort();
    }
}

void TdtDecoderState::reset() {
    hiddenState->fill(0.0);
    cellState->fill(0.0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& output) {
    if (const auto h = output.featureValue("h_out"); h && h->multiArrayValue()) hiddenState = h->multiArrayValue();
    if (const auto c = output.featureValue("c_out"); c && c->multiArrayValue()) cellState = c->multiArrayValue();
}

void copyElements(coreml::MLMultiArray& destination, const coreml::MLMultiArray& source) {
    if (source.count() < destination.count()) {
        throw std::invalid_argument("copyElements: source has fewer elements than the destination");
    }
    for (std::int64_t k = 0; k < destination.count(); ++k) destination.setValue(k, source[k]);
}

}  // namespace sonaric

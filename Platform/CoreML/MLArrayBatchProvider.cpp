#include "Platform/CoreML/MLArrayBatchProvider.hpp"

#include <stdexcept>
#include <string>

namespace coreml {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array)
    : array_(std::move(array)) {
    for (const auto& p : array_) {
        if (!p) {
            throw std::invalid_argument("a batch holds a null feature provider");
        }
    }
}

const MLFeatureProvider& MLArrayBatchProvider::features(std::int64_t index) const {
    if (index < 0 || index >= count()) {
        throw std::out_of_range("batch index " + std::to_string(index) + " is out of range");
    }
    return *array_[static_cast<std::size_t>(index)];
}

}  // namespace coreml

#include "Platform/CoreML/MLState.hpp"

#include "Platform/CoreML/Mil/Operation.hpp"

#include <stdexcept>

namespace coreml {

MLState::MLState(std::shared_ptr<mil::StateStorage> storage) : storage_(std::move(storage)) {}

MLState::~MLState() = default;

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& handler) {
    for (std::size_t k = 0; k < storage_->names.size(); ++k) {
        if (storage_->names[k] == stateName) {
            mil::Tensor& buffer = storage_->buffers[k];
            MLMultiArray view(buffer.buffer->data(), buffer.shape,
                              buffer.isFloat() ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32,
                              MLMultiArray::contiguousStrides(buffer.shape));
            handler(view);
            return;
        }
    }
    throw std::invalid_argument("the model has no state named '" + stateName + "'");
}

}  // namespace coreml

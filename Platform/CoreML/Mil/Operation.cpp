#include "Platform/CoreML/Mil/Operation.hpp"

namespace coreml::mil {

Tensor& ExecutionContext::state(int index) {
    if (!states_ || index < 0 || static_cast<std::size_t>(index) >= states_->buffers.size()) {
        throw OpFailure("this model is stateful: predict with a state made by newState()");
    }
    return states_->buffers[static_cast<std::size_t>(index)];
}

}  // namespace coreml::mil

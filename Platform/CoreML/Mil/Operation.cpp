#include "Platform/CoreML/Mil/Operation.hpp"

#include <algorithm>

namespace coreml::mil {

Tensor& ExecutionContext::state(int index) {
    if (!states_ || index < 0 || static_cast<std::size_t>(index) >= states_->buffers.size()) {
        throw OpFailure("this model is stateful: predict with a state made by newState()");
    }
    return states_->buffers[static_cast<std::size_t>(index)];
}

Tensor ExecutionContext::reusable(ValueRef ref) {
    const Tensor& value = get(ref);
    const bool lastUse = ref >= 0 && step_.lastUses &&
                         std::find(step_.lastUses->begin(), step_.lastUses->end(), ref) != step_.lastUses->end();
    if (lastUse && value.buffer && value.buffer->writable() && value.buffer.use_count() == 1) {
        return value;  // the slot is cleared after this step, so the storage is this caller's alone
    }
    return {};
}

Tensor ExecutionContext::writable(ValueRef ref) {
    Tensor value = reusable(ref);
    return value.buffer ? value : get(ref).clone();
}

}  // namespace coreml::mil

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

void HandOn::run(ExecutionContext& c) {
    Tensor value = c.get(from_);
    if (!relabel_.empty()) {
        if (value.rank() != static_cast<std::int64_t>(relabel_.size())) {
            throw OpFailure("transpose perm of rank " + std::to_string(relabel_.size()) + " for a tensor of rank " +
                            std::to_string(value.rank()));
        }
        // A split into heads is read as [H, L, E] by its matmul: only below a leading axis of one.
        if (relabel_.size() == 4 && value.shape[0] != 1) throw OpFailure("a split into heads of " + shapeText(value.shape));
        const Shape in = value.shape;
        for (std::size_t k = 0; k < relabel_.size(); ++k) value.shape[k] = in[static_cast<std::size_t>(relabel_[k])];
    }
    c.set(to_, std::move(value));
}

}  // namespace coreml::mil

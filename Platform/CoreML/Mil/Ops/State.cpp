// State access of stateful programs: read_state copies the buffer, write_state replaces it,
// coreml_update_state replaces it and gives the new value back (write_state then read_state).

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cstring>

namespace coreml::mil {

namespace {

void writeState(Tensor& buffer, const Tensor& value) {
    if (value.shape != buffer.shape) {
        throw OpFailure("writes " + shapeText(value.shape) + " into a state of " + shapeText(buffer.shape));
    }
    const Tensor converted = value.isFloat() == buffer.isFloat() ? value : value.castTo(buffer.dtype);
    std::memcpy(buffer.raw(), converted.raw(), static_cast<std::size_t>(buffer.count()) * 4);
}

}  // namespace

void registerStateOps(OpRegistry& r) {
    r.add("read_state", [](OpBuilder& b) {
        const int state = b.stateIndex("input");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            // A copy: later writes to the state must not change values already read.
            c.set(out, c.state(state).clone());
        });
    });
    r.add("write_state", [](OpBuilder& b) {
        const int state = b.stateIndex("input");
        const ValueRef data = b.input("data");
        return makeOp([=](ExecutionContext& c) { writeState(c.state(state), c.get(data)); });
    });
    r.add("coreml_update_state", [](OpBuilder& b) {
        const int state = b.stateIndex("state");
        const ValueRef value = b.input("value");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor& buffer = c.state(state);
            writeState(buffer, c.get(value));
            // What a read_state after the write would give: the state's contents, a copy.
            c.set(out, buffer.clone());
        });
    });
}

}  // namespace coreml::mil

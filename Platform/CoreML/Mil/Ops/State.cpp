// State access of stateful programs: read_state gives the buffer's contents, write_state replaces
// them, and coreml_update_state replaces them and gives back what a read after the write would.
//
// Values read from a state share its buffer instead of copying it (a key-value cache is megabytes
// per layer). A write never changes storage that a value read earlier still holds: the state then
// moves to fresh storage (copy on write). A value that is the state's own contents already (an
// update made in place) needs no write at all, and a computed value nothing else holds becomes
// the state's storage as it is.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cstring>

namespace coreml::mil {

namespace {

void writeState(ExecutionContext& c, Tensor& buffer, ValueRef ref) {
    const Tensor& value = c.get(ref);
    if (value.shape != buffer.shape) {
        throw OpFailure("writes " + shapeText(value.shape) + " into a state of " + shapeText(buffer.shape));
    }
    if (value.buffer == buffer.buffer) {
        return;
    }
    const bool sameKind = value.isFloat() == buffer.isFloat();
    if (sameKind && ref >= 0 && value.buffer->owned() && value.buffer.use_count() == 1 &&
        value.buffer->count() == buffer.count()) {
        buffer.buffer = value.buffer;
        return;
    }
    if (buffer.buffer.use_count() > 1) {
        buffer.buffer = Buffer::allocate(buffer.count());
    }
    const Tensor converted = sameKind ? value : value.castTo(buffer.dtype);
    std::memcpy(buffer.raw(), converted.raw(), static_cast<std::size_t>(buffer.count()) * 4);
}

// The operations of this family, one named factory each.
struct StateOps {
    static std::unique_ptr<Operation> readStateOp(OpBuilder& b) {
        const int state = b.stateIndex("input");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, c.state(state)); });
    }
    static std::unique_ptr<Operation> writeStateOp(OpBuilder& b) {
        const int state = b.stateIndex("input");
        const ValueRef data = b.input("data");
        return makeOp([=](ExecutionContext& c) { writeState(c, c.state(state), data); });
    }
    static std::unique_ptr<Operation> updateStateOp(OpBuilder& b) {
        const int state = b.stateIndex("state");
        const ValueRef value = b.input("value");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            Tensor& buffer = c.state(state);
            writeState(c, buffer, value);
            // What a read_state after the write would give: the state's contents.
            c.set(out, buffer);
        });
    }
};

}  // namespace

OpTable stateOps() {
    return {
        {"read_state", StateOps::readStateOp},
        {"write_state", StateOps::writeStateOp},
        {"coreml_update_state", StateOps::updateStateOp},
    };
}

}  // namespace coreml::mil

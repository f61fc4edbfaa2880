#include "Platform/CoreML/Mil/OpBuilder.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <algorithm>
#include <cmath>

namespace coreml::mil {

OpBuilder::OpBuilder(FunctionScope& function, const Statement& statement, std::vector<ValueRef> outputs)
    : function_(function), statement_(statement), outputs_(std::move(outputs)) {}

int OpBuilder::opsetVersion() const { return function_.opsetVersion(); }

bool OpBuilder::has(const std::string& argument) const {
    return statement_.input(argument) != nullptr || statement_.attribute(argument) != nullptr;
}

ValueRef OpBuilder::resolve(const Binding& binding) {
    ValueRef ref = kNoValue;
    switch (binding.kind) {
        case Binding::Kind::name:
            if (function_.stateIndex(binding.name) >= 0) {
                fail("state '" + binding.name + "' can only be used by read_state and write_state");
            }
            ref = function_.lookup(binding.name, statement_.line);
            function_.noteUse(ref);
            break;
        case Binding::Kind::literal: ref = function_.addConstant(function_.literalTensor(*binding.literal, statement_.line)); break;
        case Binding::Kind::tuple: fail("expected one value, not a tuple");
    }
    used_.push_back(ref);
    return ref;
}

ValueRef OpBuilder::attributeValue(const std::string& argument) {
    const Literal* literal = statement_.attribute(argument);
    if (!literal) {
        return kNoValue;
    }
    const ValueRef ref = function_.addConstant(function_.literalTensor(*literal, statement_.line));
    used_.push_back(ref);
    return ref;
}

ValueRef OpBuilder::input(const std::string& argument) {
    const ValueRef ref = optionalInput(argument);
    if (ref == kNoValue) {
        fail("missing argument '" + argument + "'");
    }
    return ref;
}

ValueRef OpBuilder::optionalInput(const std::string& argument) {
    if (const Binding* b = statement_.input(argument)) {
        return resolve(*b);
    }
    return attributeValue(argument);
}

std::vector<ValueRef> OpBuilder::tuple(const std::string& argument) {
    const Binding* b = statement_.input(argument);
    if (!b) {
        fail("missing argument '" + argument + "'");
    }
    std::vector<ValueRef> refs;
    if (b->kind == Binding::Kind::tuple) {
        for (const auto& item : b->items) {
            refs.push_back(resolve(item));
        }
    } else {
        refs.push_back(resolve(*b));
    }
    return refs;
}

const Tensor& OpBuilder::constant(ValueRef ref) const { return function_.constant(ref); }

const Tensor& OpBuilder::constantHeader(ValueRef ref) const { return function_.constantHeader(ref); }

compute::PreparedWeights OpBuilder::prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns, bool transposed) {
    if (!isConstant(ref)) {
        fail("weights to prepare must be constant");
    }
    return function_.prepareWeights(ref, rows, columns, transposed);
}

const Tensor* OpBuilder::constantArgument(const std::string& argument) {
    const ValueRef ref = optionalInput(argument);
    if (ref == kNoValue) {
        return nullptr;
    }
    if (!isConstant(ref)) {
        unsupported("argument '" + argument + "' must be a constant");
    }
    return &constant(ref);
}

std::int64_t OpBuilder::intParam(const std::string& argument, std::optional<std::int64_t> fallback) {
    const Tensor* t = constantArgument(argument);
    if (!t) {
        if (!fallback) {
            fail("missing argument '" + argument + "'");
        }
        return *fallback;
    }
    if (t->isString() || t->count() != 1) {
        fail("argument '" + argument + "' must be one number");
    }
    return static_cast<std::int64_t>(t->at(0));
}

float OpBuilder::floatParam(const std::string& argument, std::optional<float> fallback) {
    const Tensor* t = constantArgument(argument);
    if (!t) {
        if (!fallback) {
            fail("missing argument '" + argument + "'");
        }
        return *fallback;
    }
    if (t->isString() || t->count() != 1) {
        fail("argument '" + argument + "' must be one number");
    }
    return static_cast<float>(t->at(0));
}

bool OpBuilder::boolParam(const std::string& argument, std::optional<bool> fallback) {
    const Tensor* t = constantArgument(argument);
    if (!t) {
        if (!fallback) {
            fail("missing argument '" + argument + "'");
        }
        return *fallback;
    }
    if (t->isString() || t->count() != 1) {
        fail("argument '" + argument + "' must be one boolean");
    }
    return t->at(0) != 0.0;
}

std::string OpBuilder::stringParam(const std::string& argument, std::optional<std::string> fallback) {
    const Tensor* t = constantArgument(argument);
    if (!t) {
        if (!fallback) {
            fail("missing argument '" + argument + "'");
        }
        return *fallback;
    }
    if (!t->isString()) {
        fail("argument '" + argument + "' must be a string");
    }
    return t->text;
}

std::vector<std::int64_t> OpBuilder::intsParam(const std::string& argument,
                                               std::optional<std::vector<std::int64_t>> fallback) {
    const Tensor* t = constantArgument(argument);
    if (!t) {
        if (!fallback) {
            fail("missing argument '" + argument + "'");
        }
        return *fallback;
    }
    if (t->isString()) {
        fail("argument '" + argument + "' must be numbers");
    }
    return t->toInts();
}

int OpBuilder::stateIndex(const std::string& argument) {
    const Binding* b = statement_.input(argument);
    if (!b || b->kind != Binding::Kind::name) {
        fail("argument '" + argument + "' must name a state");
    }
    const int index = function_.stateIndex(b->name);
    if (index < 0) {
        fail("'" + b->name + "' is not a state parameter");
    }
    usesState_ = true;
    usedState_ = index;
    return index;
}

bool OpBuilder::storeAs(LayoutOffer offer, ValueRef x) {
    if (outputs_.size() != 1 || statement_.outputs.size() != 1) return false;
    const bool fromInput = offer != LayoutOffer::trailingSwapForTranspose;
    if (fromInput && (isConstant(x) || x == kNoValue)) return false;
    auto& facts = function_.graph().facts();
    const auto offered = facts.layoutOffers.find(statement_.outputs[0].name);
    if (offered == facts.layoutOffers.end() || offered->second != offer) return false;
    (offer == LayoutOffer::leadingSwapForMatmul ? facts.leadingSwapped : facts.trailingSwapped).push_back(outputs_[0]);
    return true;
}

bool OpBuilder::leadingSwapped(ValueRef ref) const { return function_.graph().leadingSwapped(ref); }

bool OpBuilder::trailingSwapped(ValueRef ref) const { return function_.graph().trailingSwapped(ref); }

void OpBuilder::noteProduct(ValueRef x, ValueRef y, bool transposeX, bool transposeY) {
    if (outputs_.size() == 1) function_.graph().facts().products[outputs_[0]] = {x, y, transposeX, transposeY};
}

void OpBuilder::noteSoftmax(ValueRef x, std::int64_t axis) {
    if (outputs_.size() == 1) function_.graph().facts().softmaxes[outputs_[0]] = {x, axis};
}

void OpBuilder::noteSum(ValueRef x, ValueRef y) {
    if (outputs_.size() == 1) function_.graph().facts().sums[outputs_[0]] = {x, y};
}

void OpBuilder::noteScaling(ValueRef x, ValueRef factor) {
    if (outputs_.size() == 1) function_.graph().facts().scalings[outputs_[0]] = {x, factor};
}

void OpBuilder::noteLayerNorm(ValueRef x, const std::vector<std::int64_t>& axes, ValueRef gamma, ValueRef beta, float epsilon) {
    if (outputs_.size() == 1) function_.graph().facts().layerNorms[outputs_[0]] = {x, axes, {outputs_[0], gamma, beta, epsilon, {}}};
}

void OpBuilder::noteChannelAffine(ValueRef x, std::vector<float> scale, std::vector<float> shift) {
    if (outputs_.size() == 1) function_.graph().facts().channelAffines[outputs_[0]] = {x, std::move(scale), std::move(shift)};
}

void OpBuilder::noteTranspose(ValueRef x, const std::vector<std::int64_t>& perm) {
    if (outputs_.size() == 1) function_.graph().facts().transposes[outputs_[0]] = {x, perm};
}

ValueRef OpBuilder::output(std::size_t index) const {
    if (index >= outputs_.size()) {
        fail("expects at least " + std::to_string(index + 1) + " outputs");
    }
    return outputs_[index];
}

const Type& OpBuilder::outputType(std::size_t index) const {
    if (index >= statement_.outputs.size()) {
        fail("expects at least " + std::to_string(index + 1) + " outputs");
    }
    return statement_.outputs[index].type;
}

void OpBuilder::fail(const std::string& message) const {
    function_.fail(statement_.line, "operation '" + statement_.op + "': " + message);
}

void OpBuilder::unsupported(const std::string& message) const {
    throw MLModelError(MLModelError::Code::unsupported,
                       function_.file().string() + ":" + std::to_string(statement_.line) + ": operation '" +
                           statement_.op + "': " + message,
                       function_.file());
}

}  // namespace coreml::mil

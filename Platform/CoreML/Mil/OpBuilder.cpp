#include "Platform/CoreML/Mil/OpBuilder.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/FunctionBuilder.hpp"

#include <algorithm>
#include <cmath>

namespace coreml::mil {

OpBuilder::OpBuilder(FunctionBuilder& function, const Statement& statement, std::vector<ValueRef> outputs)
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

bool OpBuilder::leaveLeadingSwapToMatmul(ValueRef x) {
    if (isConstant(x) || x == kNoValue || outputs_.size() != 1 || statement_.outputs.size() != 1) return false;
    if (!function_.onlyMultiplied(statement_.outputs[0].name)) return false;
    function_.markLeadingSwapped(outputs_[0]);
    return true;
}

bool OpBuilder::leadingSwapped(ValueRef ref) const { return function_.leadingSwapped(ref); }

namespace {

// A transpose statement exchanging the last two axes of a rank-3 value, its perm a literal or a
// constant.
bool swapsTrailingAxes(FunctionBuilder& function, const Statement& statement) {
    if (statement.op != "transpose" || statement.outputs.size() != 1 || statement.outputs[0].type.shape.size() != 3) return false;
    const Binding* perm = statement.input("perm");
    if (!perm) return false;
    Tensor value;
    if (perm->kind == Binding::Kind::literal) {
        value = function.literalTensor(*perm->literal, statement.line);
    } else if (perm->kind == Binding::Kind::name && function.stateIndex(perm->name) < 0) {
        const ValueRef ref = function.lookup(perm->name, statement.line);
        if (ref >= 0 || ref == kNoValue) return false;
        value = function.constant(ref);
    } else {
        return false;
    }
    return !value.isString() && value.toInts() == std::vector<std::int64_t>{0, 2, 1};
}

}  // namespace

bool OpBuilder::leaveTrailingSwapToConvolution(ValueRef x) {
    if (isConstant(x) || x == kNoValue || outputs_.size() != 1 || !swapsTrailingAxes(function_, statement_)) return false;
    std::string argument;
    const Statement* reader = function_.onlyReader(statement_.outputs[0].name, &argument);
    if (!reader || reader->op != "conv" || argument != "x") return false;
    function_.markTrailingSwapped(outputs_[0]);
    return true;
}

bool OpBuilder::takeFollowingTrailingSwap() {
    if (outputs_.size() != 1 || statement_.outputs.size() != 1 || statement_.outputs[0].type.shape.size() != 3) return false;
    std::string argument;
    const Statement* reader = function_.onlyReader(statement_.outputs[0].name, &argument);
    if (!reader || argument != "x" || !swapsTrailingAxes(function_, *reader)) return false;
    function_.markTrailingSwapped(outputs_[0]);
    return true;
}

bool OpBuilder::trailingSwapped(ValueRef ref) const { return function_.trailingSwapped(ref); }

bool OpBuilder::leaveScaleToSoftmax(float scale) {
    if (!(scale > 0.0f) || !std::isfinite(scale) || outputs_.size() != 1 || statement_.outputs.size() != 1) return false;
    std::string argument;
    const Statement* reader = function_.onlyReader(statement_.outputs[0].name, &argument);
    if (!reader || reader->op != "softmax" || argument != "x") return false;
    function_.markSoftmaxScale(outputs_[0], scale);
    return true;
}

std::optional<float> OpBuilder::softmaxScale(ValueRef ref) const { return function_.softmaxScale(ref); }

void OpBuilder::noteProduct(ValueRef x, ValueRef y, bool transposeX, bool transposeY) {
    if (outputs_.size() == 1) function_.noteProduct(outputs_[0], {x, y, transposeX, transposeY});
}

void OpBuilder::noteSoftmax(ValueRef x, std::int64_t axis) {
    if (outputs_.size() == 1) function_.noteSoftmax(outputs_[0], x, axis);
}

void OpBuilder::noteSum(ValueRef x, ValueRef y) {
    if (outputs_.size() == 1) function_.noteSum(outputs_[0], x, y);
}

void OpBuilder::noteLayerNorm(ValueRef x, const std::vector<std::int64_t>& axes, ValueRef gamma, ValueRef beta, float epsilon) {
    if (outputs_.size() == 1) function_.noteLayerNorm(outputs_[0], {x, axes, {outputs_[0], gamma, beta, epsilon, {}}});
}

void OpBuilder::noteChannelAffine(ValueRef x, std::vector<float> scale, std::vector<float> shift) {
    if (outputs_.size() == 1) function_.noteChannelAffine(outputs_[0], {x, std::move(scale), std::move(shift)});
}

void OpBuilder::noteTranspose(ValueRef x, const std::vector<std::int64_t>& perm) {
    if (outputs_.size() == 1) function_.noteTranspose(outputs_[0], x, perm);
}

std::optional<std::string> OpBuilder::takeFollowingActivation(const std::vector<std::string>& supported) {
    if (outputs_.size() != 1 || statement_.outputs.size() != 1 || !storedAsFloat(statement_.outputs[0].type.dtype)) {
        return std::nullopt;
    }
    std::string argument;
    const Statement* reader = function_.onlyReader(statement_.outputs[0].name, &argument);
    if (!reader || argument != "x" || std::find(supported.begin(), supported.end(), reader->op) == supported.end()) {
        return std::nullopt;
    }
    // The activation's own result must be a float of the same shape: it is this result, relabelled.
    if (reader->outputs.size() != 1 || !storedAsFloat(reader->outputs[0].type.dtype) ||
        reader->outputs[0].type.shape != statement_.outputs[0].type.shape) {
        return std::nullopt;
    }
    function_.markActivated(outputs_[0]);
    return reader->op;
}

std::optional<float> OpBuilder::takeFollowingScale() {
    if (outputs_.size() != 1 || statement_.outputs.size() != 1 || !storedAsFloat(statement_.outputs[0].type.dtype)) {
        return std::nullopt;
    }
    std::string argument;
    const Statement* reader = function_.onlyReader(statement_.outputs[0].name, &argument);
    if (!reader || reader->op != "mul" || (argument != "x" && argument != "y") || reader->outputs.size() != 1 ||
        !storedAsFloat(reader->outputs[0].type.dtype) || reader->outputs[0].type.shape != statement_.outputs[0].type.shape) {
        return std::nullopt;
    }
    const Binding* other = reader->input(argument == "x" ? "y" : "x");
    if (!other) return std::nullopt;
    Tensor factor;
    if (other->kind == Binding::Kind::literal) {
        factor = function_.literalTensor(*other->literal, reader->line);
    } else if (other->kind == Binding::Kind::name && function_.stateIndex(other->name) < 0) {
        const ValueRef ref = function_.lookup(other->name, reader->line);
        if (!isConstant(ref) || function_.constantHeader(ref).count() != 1) return std::nullopt;
        factor = function_.constant(ref);
    } else {
        return std::nullopt;
    }
    if (!factor.isFloat() || factor.count() != 1 || factor.rank() > 1 || !std::isfinite(factor.f()[0])) return std::nullopt;
    function_.markActivated(outputs_[0]);
    return factor.f()[0];
}

bool OpBuilder::activated(const std::string& argument) const {
    const Binding* b = statement_.input(argument);
    if (!b || b->kind != Binding::Kind::name || function_.stateIndex(b->name) >= 0) return false;
    return function_.activated(function_.lookup(b->name, statement_.line));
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

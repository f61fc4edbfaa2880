#include "Platform/CoreML/Mil/FunctionBuilder.hpp"

#include "Platform/CoreML/Mil/CopyPlan.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/MemoryBudget.hpp"
#include "Platform/CoreML/Mil/OpBuilder.hpp"
#include "Platform/CoreML/Mil/OpRegistry.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace coreml::mil {

const WeightFile& WeightStore::file(const std::string& pathInProgram, const std::filesystem::path& milFile) {
    auto it = files_.find(pathInProgram);
    if (it != files_.end()) {
        return *it->second;
    }
    static const std::string prefix = "@model_path/";
    if (pathInProgram.rfind(prefix, 0) != 0) {
        throw MLModelError(MLModelError::Code::damaged,
                           milFile.string() + ": weight path '" + pathInProgram + "' does not start with @model_path/",
                           milFile);
    }
    const std::filesystem::path relative(pathInProgram.substr(prefix.size()));
    for (const auto& part : relative) {
        if (part == ".." || part == "." || relative.is_absolute()) {
            throw MLModelError(MLModelError::Code::damaged,
                               milFile.string() + ": weight path '" + pathInProgram + "' leaves the model folder", milFile);
        }
    }
    auto file = WeightFile::open(folder_ / relative);
    return *files_.emplace(pathInProgram, std::move(file)).first->second;
}

FunctionBuilder::FunctionBuilder(const Function& function, const std::filesystem::path& milFile, WeightStore& weights)
    : function_(function), milFile_(milFile), weights_(weights) {
    compiled_.name = function.name;
    if (function.opset.rfind("ios", 0) == 0) {
        try {
            compiled_.opsetVersion = std::stoi(function.opset.substr(3));
        } catch (const std::exception&) {
            compiled_.opsetVersion = 18;
        }
    } else if (function.opset.rfind("CoreML", 0) == 0) {
        try {
            compiled_.opsetVersion = std::stoi(function.opset.substr(6)) + 10;
        } catch (const std::exception&) {
            compiled_.opsetVersion = 18;
        }
    }
}

void FunctionBuilder::fail(int line, const std::string& message) const {
    throw MLModelError(MLModelError::Code::damaged, milFile_.string() + ":" + std::to_string(line) + ": " + message,
                       milFile_);
}

ValueRef FunctionBuilder::lookup(const std::string& name, int line) const {
    auto it = names_.find(name);
    if (it == names_.end()) {
        fail(line, "'" + name + "' is used before it is defined");
    }
    return it->second;
}

ValueRef FunctionBuilder::addConstant(Tensor value) {
    compiled_.constants.push_back(std::move(value));
    remainingUses_.push_back(-1);
    readAtRunTime_.push_back(0);
    return -static_cast<ValueRef>(compiled_.constants.size());
}

const Tensor& FunctionBuilder::constant(ValueRef ref) {
    const auto index = static_cast<std::size_t>(-1 - ref);
    if (deferred_.count(index)) {
        materialise(index);
    }
    return compiled_.constants[index];
}

const Tensor& FunctionBuilder::constantHeader(ValueRef ref) const {
    return compiled_.constants[static_cast<std::size_t>(-1 - ref)];
}

void FunctionBuilder::materialise(std::size_t index) {
    const Deferred d = deferred_.at(index);
    Tensor& value = compiled_.constants[index];
    const DType declared = value.dtype;
    Tensor read = d.file->read(d.offset, d.dtype, value.shape);
    read.dtype = declared;
    value = std::move(read);
    deferred_.erase(index);
}

void FunctionBuilder::noteUse(ValueRef ref) {
    if (ref < 0 && ref != kNoValue) {
        int& remaining = remainingUses_[static_cast<std::size_t>(-1 - ref)];
        if (remaining > 0) --remaining;
    }
}

compute::PreparedWeights FunctionBuilder::prepareWeights(ValueRef ref, std::int64_t rows, std::int64_t columns,
                                                         bool transposed) {
    const auto index = static_cast<std::size_t>(-1 - ref);
    const Tensor& value = compiled_.constants[index];
    if (!value.isFloat() || rows * columns != value.count()) {
        throw OpFailure("weights " + shapeText(value.shape) + " cannot be used as a " + std::to_string(rows) + " x " +
                        std::to_string(columns) + " matrix");
    }
    const void* data = nullptr;
    auto source = compute::PreparedWeights::Source::fp32;
    if (auto it = deferred_.find(index); it != deferred_.end()) {
        const Deferred& d = it->second;
        data = d.file->storedData(d.offset, d.dtype, value.shape);
        source = d.dtype == DType::fp16   ? compute::PreparedWeights::Source::fp16
                 : d.dtype == DType::bf16 ? compute::PreparedWeights::Source::bf16
                                          : compute::PreparedWeights::Source::fp32;
    } else {
        data = value.f();
    }
    auto prepared = compute::PreparedWeights::prepare(data, source, transposed, transposed ? columns : rows,
                                                      transposed ? rows : columns, columns);
    taken_.push_back(ref);
    return prepared;
}

void FunctionBuilder::settleWeights(const OpBuilder& builder) {
    for (ValueRef ref : builder.usedInputs()) {
        if (ref >= 0 || ref == kNoValue) continue;
        const auto index = static_cast<std::size_t>(-1 - ref);
        if (deferred_.count(index) && std::find(taken_.begin(), taken_.end(), ref) == taken_.end()) {
            materialise(index);
        }
    }
    for (ValueRef ref : taken_) {
        const auto index = static_cast<std::size_t>(-1 - ref);
        // A step built before may read the plain values at every prediction.
        if (remainingUses_[index] != 0 || readAtRunTime_[index]) continue;
        release(index);
    }
    taken_.clear();
}

void FunctionBuilder::release(std::size_t index) {
    if (auto it = deferred_.find(index); it != deferred_.end()) {
        // Never read as floats: the converted form is all that stays resident.
        it->second.file->releaseStoredData(it->second.offset, it->second.dtype, compiled_.constants[index].shape);
        deferred_.erase(it);
    }
    compiled_.constants[index].buffer.reset();
}

void FunctionBuilder::dropFoldedInputs(const OpBuilder& builder) {
    // A value computed at load from constants (a positional table through its projection, then
    // reshaped and transposed) is often only the input of the next such step; keeping every
    // intermediate would hold a model's folded tables several times over.
    for (ValueRef ref : builder.usedInputs()) {
        if (ref >= 0 || ref == kNoValue) continue;
        const auto index = static_cast<std::size_t>(-1 - ref);
        if (remainingUses_[index] != 0 || readAtRunTime_[index]) continue;
        release(index);
    }
}

void FunctionBuilder::countUses() {
    std::function<void(const Binding&)> count = [&](const Binding& b) {
        if (b.kind == Binding::Kind::name) {
            ++uses_[b.name];
        }
        for (const auto& item : b.items) count(item);
    };
    for (const auto& statement : function_.statements) {
        for (const auto& [argument, binding] : statement.inputs) count(binding);
    }
    for (const auto& name : function_.outputs) ++uses_[name];
}

const Statement* FunctionBuilder::onlyReader(const std::string& name, std::string* argument) const {
    const auto uses = uses_.find(name);
    if (uses == uses_.end() || uses->second != 1) return nullptr;
    for (const auto& statement : function_.statements) {
        for (const auto& [bound, binding] : statement.inputs) {
            if (binding.kind == Binding::Kind::name && binding.name == name) {
                if (argument) *argument = bound;
                return &statement;
            }
        }
    }
    return nullptr;
}

bool FunctionBuilder::onlyMultiplied(const std::string& name) const {
    std::string argument;
    const Statement* reader = onlyReader(name, &argument);
    return reader && reader->op == "matmul" && (argument == "x" || argument == "y");
}

bool FunctionBuilder::activated(ValueRef ref) const {
    return ref >= 0 && std::find(activated_.begin(), activated_.end(), ref) != activated_.end();
}

std::optional<float> FunctionBuilder::softmaxScale(ValueRef ref) const {
    const auto it = softmaxScales_.find(ref);
    if (it == softmaxScales_.end()) return std::nullopt;
    return it->second;
}

bool FunctionBuilder::leadingSwapped(ValueRef ref) const {
    return ref >= 0 && std::find(leadingSwapped_.begin(), leadingSwapped_.end(), ref) != leadingSwapped_.end();
}

bool FunctionBuilder::trailingSwapped(ValueRef ref) const {
    return ref >= 0 && std::find(trailingSwapped_.begin(), trailingSwapped_.end(), ref) != trailingSwapped_.end();
}

int FunctionBuilder::stateIndex(const std::string& name) const {
    auto it = states_.find(name);
    return it == states_.end() ? -1 : it->second;
}

namespace {

// The values of a literal in order; false when one of them is not a number.
bool flatten(const Element& e, std::vector<double>& out) {
    if (e.kind == Element::Kind::list || e.kind == Element::Kind::tuple) {
        out.insert(out.end(), e.numbers.begin(), e.numbers.end());
        for (const auto& item : e.items) {
            if (!flatten(item, out)) return false;
        }
        return true;
    }
    if (e.kind == Element::Kind::integer || e.kind == Element::Kind::floating || e.kind == Element::Kind::boolean) {
        out.push_back(e.number);
        return true;
    }
    return e.kind == Element::Kind::none;
}

std::int32_t clampToInt32(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    v = std::trunc(v);
    return static_cast<std::int32_t>(std::min(std::max(v, -2147483648.0), 2147483647.0));
}

// Which step makes each runtime value of a function and which read it: its producer, how many
// reads it has (a function output counts as two) and its last reader.
struct StepGraph {
    std::vector<int> producer, uses, reader;
    // The one step that reads `r`, or -1.
    int soleReader(ValueRef r) const { return uses[static_cast<std::size_t>(r)] == 1 ? reader[static_cast<std::size_t>(r)] : -1; }
};

// The operation left in place of a step whose work another step took over: it passes that
// step's value on under its own name.
std::unique_ptr<Operation> handOn(ValueRef from, ValueRef to) {
    return makeOp([from, to](ExecutionContext& c) {
        Tensor value = c.get(from);
        c.set(to, std::move(value));
    });
}

// The steps a load pass merged into others left out, the rest in order.
void dropSteps(std::vector<CompiledFunction::Step>& steps, const std::vector<char>& removed) {
    std::vector<CompiledFunction::Step> kept;
    kept.reserve(steps.size());
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (!removed[s]) kept.push_back(std::move(steps[s]));
    }
    steps = std::move(kept);
}

StepGraph stepGraph(const CompiledFunction& compiled) {
    const auto slots = static_cast<std::size_t>(compiled.slotCount);
    StepGraph graph{std::vector<int>(slots, -1), std::vector<int>(slots, 0), std::vector<int>(slots, -1)};
    for (std::size_t s = 0; s < compiled.steps.size(); ++s) {
        for (ValueRef r : compiled.steps[s].outputs) graph.producer[static_cast<std::size_t>(r)] = static_cast<int>(s);
        for (ValueRef r : compiled.steps[s].inputs) {
            ++graph.uses[static_cast<std::size_t>(r)];
            graph.reader[static_cast<std::size_t>(r)] = static_cast<int>(s);
        }
    }
    for (const auto& out : compiled.outputs) {
        if (out.ref >= 0) graph.uses[static_cast<std::size_t>(out.ref)] += 2;
    }
    return graph;
}

}  // namespace

Tensor FunctionBuilder::literalTensor(const Literal& literal, int line) {
    const Type& type = literal.type;
    if (!type.isTensor()) {
        fail(line, "a literal of type " + type.text() + " cannot be used as a value");
    }
    for (std::int64_t d : type.shape) {
        if (d < 0) {
            fail(line, "a literal of type " + type.text() + " has an unknown extent");
        }
    }
    if (literal.value.kind == Element::Kind::blob) {
        const WeightFile& file = weights_.file(literal.value.text, milFile_);
        return file.read(literal.value.offset, type.dtype, type.shape);
    }
    if (type.dtype == DType::string) {
        if (literal.value.kind != Element::Kind::string || !type.shape.empty()) {
            fail(line, "a string literal must be one quoted string");
        }
        return Tensor::string(literal.value.text);
    }
    std::vector<double> values;
    const bool numeric = flatten(literal.value, values);
    std::int64_t count = 0;
    try {
        count = elementCount(type.shape);
    } catch (const std::exception& e) {
        fail(line, e.what());
    }
    if (static_cast<std::int64_t>(values.size()) != count) {
        fail(line, "a literal of type " + type.text() + " holds " + std::to_string(values.size()) + " values, not " +
                       std::to_string(count));
    }
    if (!numeric) {
        fail(line, "a literal of type " + type.text() + " holds a value that is not a number");
    }
    Tensor t = Tensor::make(type.dtype, type.shape);
    for (std::int64_t k = 0; k < count; ++k) {
        const double v = values[static_cast<std::size_t>(k)];
        if (t.isFloat()) {
            t.f()[k] = static_cast<float>(v);
        } else if (type.dtype == DType::boolean) {
            t.i()[k] = v != 0.0 ? 1 : 0;
        } else {
            t.i()[k] = clampToInt32(v);
        }
    }
    return t;
}

void FunctionBuilder::addParameters() {
    for (const auto& param : function_.parameters) {
        if (names_.count(param.name) || states_.count(param.name)) {
            fail(function_.line, "parameter '" + param.name + "' is declared twice");
        }
        CompiledFunction::Port port;
        port.name = param.name;
        if (param.type.kind == Type::Kind::state) {
            port.type = param.type.children[0];
            for (std::int64_t d : port.type.shape) {
                if (d < 0) {
                    fail(function_.line, "state '" + param.name + "' must have a fixed shape");
                }
            }
            port.defaultShape = port.type.shape;
            // Every state is zero-filled when a state is made: the declared sizes together must fit.
            try {
                stateElements_ = checkedSum(stateElements_, elementCount(port.type.shape));
                MemoryBudget::checkElements(stateElements_, "the model's state");
            } catch (const std::length_error& e) {
                throw MLModelError(MLModelError::Code::unsupported, milFile_.string() + ": " + e.what(), milFile_);
            } catch (const std::exception& e) {
                fail(function_.line, "state '" + param.name + "': " + e.what());
            }
            states_[param.name] = static_cast<int>(compiled_.states.size());
            compiled_.states.push_back(std::move(port));
            continue;
        }
        if (!param.type.isTensor()) {
            throw MLModelError(MLModelError::Code::unsupported,
                               milFile_.string() + ": input '" + param.name + "' of type " + param.type.text() +
                                   " is not supported",
                               milFile_);
        }
        port.type = param.type;
        port.ref = compiled_.slotCount++;
        port.defaultShape = param.type.shape;
        names_[param.name] = port.ref;
        compiled_.inputs.push_back(std::move(port));
    }

    // FlexibleShapeInformation: (("DefaultShapes", {{name, [..]}}), ("RangeDims", {{name, [[lo, hi], ..]}}))
    // or ("EnumeratedShapes", {{key, {{name, [..]}, ..}}, ..}).
    const Literal* flexible = function_.attribute("FlexibleShapeInformation");
    if (!flexible) {
        return;
    }
    auto ints = [](const Element& e) {
        std::vector<std::int64_t> v;
        for (double n : e.numbers) {
            v.push_back(static_cast<std::int64_t>(n));
        }
        for (const auto& item : e.items) {
            v.push_back(item.integer);
        }
        return v;
    };
    auto portNamed = [&](const std::string& name) -> CompiledFunction::Port* {
        for (auto& p : compiled_.inputs) {
            if (p.name == name) {
                return &p;
            }
        }
        return nullptr;
    };
    for (const auto& section : flexible->value.items) {
        if (section.items.size() != 2 || section.items[0].kind != Element::Kind::string) {
            continue;
        }
        const std::string& kind = section.items[0].text;
        const Element& table = section.items[1];
        for (const auto& pair : table.items) {
            if (pair.items.size() != 2) {
                continue;
            }
            if (kind == "DefaultShapes") {
                if (auto* p = portNamed(pair.items[0].text)) {
                    p->defaultShape = ints(pair.items[1]);
                }
            } else if (kind == "RangeDims") {
                if (auto* p = portNamed(pair.items[0].text)) {
                    p->constraint.type = MLMultiArrayShapeConstraintType::range;
                    p->constraint.sizeRangeForDimension.clear();
                    for (const auto& range : pair.items[1].items) {
                        // A pair of plain numbers is kept compactly, as numbers rather than items.
                        const auto bounds = ints(range);
                        if (bounds.size() == 2) {
                            p->constraint.sizeRangeForDimension.emplace_back(bounds[0], bounds[1]);
                        }
                    }
                }
            } else if (kind == "EnumeratedShapes") {
                for (const auto& entry : pair.items[1].items) {
                    if (entry.items.size() == 2) {
                        if (auto* p = portNamed(entry.items[0].text)) {
                            p->constraint.type = MLMultiArrayShapeConstraintType::enumerated;
                            p->constraint.enumeratedShapes.push_back(ints(entry.items[1]));
                        }
                    }
                }
            }
        }
    }
}

void conformToDeclared(Tensor& value, const Type& declared) {
    if (!declared.isTensor() || value.isString()) {
        return;
    }
    bool ok = value.shape.size() == declared.shape.size();
    for (std::size_t k = 0; ok && k < declared.shape.size(); ++k) {
        ok = declared.shape[k] < 0 || declared.shape[k] == value.shape[k];
    }
    if (!ok) {
        throw OpFailure("produced shape " + shapeText(value.shape) + " but declares " + shapeText(declared.shape));
    }
    if (storedAsFloat(declared.dtype) != value.isFloat()) {
        value = value.castTo(declared.dtype);
    }
    value.dtype = declared.dtype;
}

void FunctionBuilder::checkDeclaredSize(const NamedType& declared, int line) const {
    if (!declared.type.isTensor()) return;
    Shape known;
    for (std::int64_t d : declared.type.shape) {
        if (d >= 0) known.push_back(d);
    }
    try {
        MemoryBudget::checkElements(elementCount(known), "'" + declared.name + "'");
    } catch (const std::length_error& e) {
        throw MLModelError(MLModelError::Code::unsupported,
                           milFile_.string() + ":" + std::to_string(line) + ": the model's tensor " + e.what(), milFile_);
    } catch (const std::exception& e) {
        fail(line, "'" + declared.name + "': " + e.what());
    }
}

void FunctionBuilder::checkDeclared(const Tensor& value, const Type& declared, const Statement& statement) const {
    if (declared.isTensor() && declared.dtype == DType::string) {
        if (!value.isString()) {
            fail(statement.line, "'" + statement.outputs[0].name + "' is declared a string");
        }
        return;
    }
    Tensor copy = value;
    try {
        conformToDeclared(copy, declared);
    } catch (const OpFailure& e) {
        fail(statement.line, "'" + statement.outputs[0].name + "' " + e.what());
    }
}

void FunctionBuilder::addStatement(const Statement& statement) {
    for (const auto& out : statement.outputs) {
        if (names_.count(out.name) || states_.count(out.name)) {
            fail(statement.line, "'" + out.name + "' is defined twice");
        }
        checkDeclaredSize(out, statement.line);
    }
    if (statement.op == "const") {
        const Literal* val = statement.attribute("val");
        if (!val) {
            if (const Binding* b = statement.input("val"); b && b->kind == Binding::Kind::literal) {
                val = b->literal.get();
            }
        }
        if (!val || statement.outputs.size() != 1) {
            fail(statement.line, "a const needs one output and a 'val' attribute");
        }
        const Type& declared = statement.outputs[0].type;
        const auto uses = uses_.find(statement.outputs[0].name);
        const int useCount = uses == uses_.end() ? 0 : uses->second;
        if (val->value.kind == Element::Kind::blob && compute::reducedPrecisionProducts() &&
            (val->type.dtype == DType::fp16 || val->type.dtype == DType::bf16 || val->type.dtype == DType::fp32) &&
            val->type.isTensor() && declared.isTensor() && storedAsFloat(declared.dtype) && declared.shape == val->type.shape) {
            std::int64_t count = 0;
            try {
                count = elementCount(val->type.shape);
            } catch (const std::exception& e) {
                fail(statement.line, e.what());
            }
            if (count >= (1 << 14)) {
                const WeightFile& file = weights_.file(val->value.text, milFile_);
                file.check(val->value.offset, val->type.dtype, val->type.shape);
                Tensor header;
                header.dtype = declared.dtype;
                header.shape = val->type.shape;
                const ValueRef ref = addConstant(std::move(header));
                const auto index = static_cast<std::size_t>(-1 - ref);
                deferred_[index] = Deferred{&file, val->value.offset, val->type.dtype};
                remainingUses_[index] = useCount;
                names_[statement.outputs[0].name] = ref;
                return;
            }
        }
        Tensor value = literalTensor(*val, statement.line);
        checkDeclared(value, statement.outputs[0].type, statement);
        if (!value.isString()) {
            value.dtype = statement.outputs[0].type.dtype;
        }
        const ValueRef ref = addConstant(std::move(value));
        remainingUses_[static_cast<std::size_t>(-1 - ref)] = useCount;
        names_[statement.outputs[0].name] = ref;
        return;
    }
    const OpFactory* factory = OpRegistry::shared().find(statement.op);
    if (!factory) {
        throw MLModelError(MLModelError::Code::unsupported,
                           milFile_.string() + ":" + std::to_string(statement.line) + ": operation '" + statement.op +
                               "' is not supported by this interpreter",
                           milFile_);
    }
    std::vector<ValueRef> outputs;
    for (std::size_t k = 0; k < statement.outputs.size(); ++k) {
        outputs.push_back(compiled_.slotCount++);
    }
    OpBuilder builder(*this, statement, outputs);
    std::unique_ptr<Operation> operation;
    try {
        operation = (*factory)(builder);
    } catch (const MLModelError&) {
        throw;
    } catch (const std::exception& e) {
        fail(statement.line, "operation '" + statement.op + "': " + e.what());
    }
    const std::vector<ValueRef> taken = taken_;
    settleWeights(builder);

    bool allConstant = !builder.usesState();
    for (ValueRef r : builder.usedInputs()) {
        allConstant = allConstant && builder.isConstant(r);
    }
    if (allConstant) {
        // Everything it reads is known now: run it once at load (this is how constexpr
        // operations decompress their weights) and keep the results as constants.
        std::vector<Tensor> scratch(static_cast<std::size_t>(compiled_.slotCount));
        ExecutionContext context(scratch, compiled_.constants, nullptr);
        try {
            operation->run(context);
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                Tensor value = std::move(scratch[static_cast<std::size_t>(outputs[k])]);
                if (!value.buffer && !value.isString()) {
                    fail(statement.line, "operation '" + statement.op + "' produced no value for '" +
                                             statement.outputs[k].name + "'");
                }
                conformToDeclared(value, statement.outputs[k].type);
                const ValueRef ref = addConstant(std::move(value));
                const auto uses = uses_.find(statement.outputs[k].name);
                remainingUses_[static_cast<std::size_t>(-1 - ref)] = uses == uses_.end() ? 0 : uses->second;
                names_[statement.outputs[k].name] = ref;
            }
        } catch (const MLModelError&) {
            throw;
        } catch (const std::exception& e) {
            fail(statement.line, "operation '" + statement.op + "' on constants: " + e.what());
        }
        dropFoldedInputs(builder);
        return;
    }
    CompiledFunction::Step step;
    step.operation = std::move(operation);
    step.opType = statement.op;
    step.name = statement.outputs.empty() ? statement.op : statement.outputs[0].name;
    step.line = statement.line;
    step.outputs = outputs;
    for (std::size_t k = 0; k < statement.outputs.size(); ++k) {
        step.outputTypes.push_back(statement.outputs[k].type);
        names_[statement.outputs[k].name] = outputs[k];
    }
    // Keep the runtime inputs for the release pass.
    for (ValueRef r : builder.usedInputs()) {
        if (r >= 0) {
            step.releaseAfter.push_back(r);
        } else if (r != kNoValue && std::find(taken.begin(), taken.end(), r) == taken.end()) {
            readAtRunTime_[static_cast<std::size_t>(-1 - r)] = 1;
        }
    }
    step.inputs = step.releaseAfter;
    step.state = builder.usedState();
    compiled_.steps.push_back(std::move(step));
}

void FunctionBuilder::removeDeadSteps() {
    // Steps whose results reach no output and that touch no state are left out, as Core ML's
    // compiler leaves them out: a conditioning step that only fills a key-value cache would
    // otherwise run its last layer's attention and MLP for nothing on every call.
    std::vector<char> live(static_cast<std::size_t>(compiled_.slotCount), 0);
    for (const auto& out : compiled_.outputs) {
        if (out.ref >= 0) live[static_cast<std::size_t>(out.ref)] = 1;
    }
    std::vector<char> keep(compiled_.steps.size(), 0);
    for (std::size_t s = compiled_.steps.size(); s-- > 0;) {
        const auto& step = compiled_.steps[s];
        keep[s] = step.state >= 0 || std::any_of(step.outputs.begin(), step.outputs.end(),
                                                 [&](ValueRef r) { return r >= 0 && live[static_cast<std::size_t>(r)]; });
        if (!keep[s]) continue;
        for (ValueRef r : step.inputs) live[static_cast<std::size_t>(r)] = 1;
    }
    std::size_t kept = 0;
    for (std::size_t s = 0; s < compiled_.steps.size(); ++s) {
        if (!keep[s]) continue;
        if (kept != s) compiled_.steps[kept] = std::move(compiled_.steps[s]);
        ++kept;
    }
    compiled_.steps.resize(kept);
}

void FunctionBuilder::computeReleases() {
    // releaseAfter holds each step's runtime inputs for now; keep each slot only at its last use.
    std::vector<int> lastUse(static_cast<std::size_t>(compiled_.slotCount), -1);
    for (std::size_t s = 0; s < compiled_.steps.size(); ++s) {
        for (ValueRef r : compiled_.steps[s].releaseAfter) {
            lastUse[static_cast<std::size_t>(r)] = static_cast<int>(s);
        }
    }
    for (const auto& out : compiled_.outputs) {
        if (out.ref >= 0) {
            lastUse[static_cast<std::size_t>(out.ref)] = std::numeric_limits<int>::max();
        }
    }
    for (std::size_t s = 0; s < compiled_.steps.size(); ++s) {
        auto& step = compiled_.steps[s];
        std::vector<ValueRef> release;
        for (ValueRef r : step.releaseAfter) {
            if (lastUse[static_cast<std::size_t>(r)] == static_cast<int>(s) &&
                std::find(release.begin(), release.end(), r) == release.end()) {
                release.push_back(r);
            }
        }
        // Outputs nobody reads are released at once.
        for (ValueRef r : step.outputs) {
            if (lastUse[static_cast<std::size_t>(r)] == -1) {
                release.push_back(r);
            }
        }
        step.releaseAfter = std::move(release);
    }
}

void FunctionBuilder::fuseRearrangements() {
    auto& steps = compiled_.steps;
    const auto slots = static_cast<std::size_t>(compiled_.slotCount);
    const std::vector<int> uses = stepGraph(compiled_).uses;
    std::vector<const Type*> types(slots, nullptr);
    for (const auto& port : compiled_.inputs) types[static_cast<std::size_t>(port.ref)] = &port.type;
    for (const auto& step : steps) {
        for (std::size_t k = 0; k < step.outputs.size(); ++k) types[static_cast<std::size_t>(step.outputs[k])] = &step.outputTypes[k];
    }
    auto fixed = [](const Type* t) {
        if (!t || !t->isTensor() || t->dtype == DType::string) return false;
        return std::all_of(t->shape.begin(), t->shape.end(), [](std::int64_t d) { return d >= 0; });
    };
    auto movesOnly = [&](const CompiledFunction::Step& step) {
        static const char* const kinds[] = {"pad", "reshape", "slice_by_index", "expand_dims", "squeeze"};
        return std::find(std::begin(kinds), std::end(kinds), step.opType) != std::end(kinds) && step.inputs.size() == 1 &&
               step.outputs.size() == 1 && step.state < 0 && fixed(&step.outputTypes[0]);
    };
    auto copies = [](const CompiledFunction::Step& step) { return step.opType == "pad" || step.opType == "slice_by_index"; };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (removed[s] || !movesOnly(steps[s]) || !fixed(types[static_cast<std::size_t>(steps[s].inputs[0])])) continue;
        // The chain: each value read once, by the next rearrangement.
        std::vector<std::size_t> chain{s};
        int copying = copies(steps[s]) ? 1 : 0;
        for (;;) {
            const ValueRef out = steps[chain.back()].outputs[0];
            if (uses[static_cast<std::size_t>(out)] != 1) break;
            std::size_t next = chain.back() + 1;
            while (next < steps.size() &&
                   std::find(steps[next].inputs.begin(), steps[next].inputs.end(), out) == steps[next].inputs.end()) {
                ++next;
            }
            if (next == steps.size() || !movesOnly(steps[next])) break;
            chain.push_back(next);
            copying += copies(steps[next]) ? 1 : 0;
        }
        if (copying < 2) continue;
        const ValueRef x = steps[s].inputs[0];
        const Type& inType = *types[static_cast<std::size_t>(x)];
        if (elementCount(inType.shape) > CopyPlan::kMostElements) continue;
        auto run = [&](std::uint32_t base) -> Tensor {
            std::vector<Tensor> scratch(slots);
            scratch[static_cast<std::size_t>(x)] = CopyPlan::probe(inType.dtype, inType.shape, base);
            ExecutionContext context(scratch, compiled_.constants, nullptr);
            for (std::size_t k : chain) {
                context.setStep(StepFacts{});
                steps[k].operation->run(context);
                Tensor& value = scratch[static_cast<std::size_t>(steps[k].outputs[0])];
                if (!value.buffer) throw OpFailure("no value");
                conformToDeclared(value, steps[k].outputTypes[0]);
            }
            return scratch[static_cast<std::size_t>(steps[chain.back()].outputs[0])];
        };
        std::optional<CopyPlan> plan;
        try {
            plan = CopyPlan::fromProbes(inType.shape, run(CopyPlan::kFirstBase), run(CopyPlan::kSecondBase));
        } catch (const std::exception&) {
            // A rearrangement that fails on its declared shapes is left to fail as it is, with its message.
        }
        if (!plan) continue;
        auto shared = std::make_shared<const CopyPlan>(std::move(*plan));
        // Read once, by a sum with a float of its own shape (attention's position scores added to
        // its content scores): the copy is added to the other operand's storage instead.
        const ValueRef moved = steps[chain.back()].outputs[0];
        std::size_t reader = chain.back() + 1;
        while (reader < steps.size() && uses[static_cast<std::size_t>(moved)] == 1 &&
               std::find(steps[reader].inputs.begin(), steps[reader].inputs.end(), moved) == steps[reader].inputs.end()) {
            ++reader;
        }
        if (uses[static_cast<std::size_t>(moved)] == 1 && reader < steps.size() && steps[reader].opType == "add" && !steps[reader].fused &&
            steps[reader].inputs.size() == 2 && steps[reader].outputs.size() == 1 && storedAsFloat(steps[chain.back()].outputTypes[0].dtype)) {
            auto& add = steps[reader];
            const ValueRef other = add.inputs[0] == moved ? add.inputs[1] : add.inputs[0];
            const Type* otherType = types[static_cast<std::size_t>(other)];
            if (other != moved && other != x && fixed(otherType) && storedAsFloat(otherType->dtype) &&
                otherType->shape == shared->outputShape() && add.outputTypes[0].shape == shared->outputShape() &&
                storedAsFloat(add.outputTypes[0].dtype)) {
                const ValueRef sumRef = add.outputs[0];
                add.operation = makeOp([x, other, sumRef, shared](ExecutionContext& c) {
                    Tensor sum = c.reusable(other);
                    if (!sum.buffer) sum = c.get(other).clone();
                    shared->addTo(c.get(x), sum);
                    c.set(sumRef, std::move(sum));
                });
                add.inputs = {x, other};
                add.releaseAfter = {x, other};
                add.fused = true;
                shiftedSums_[sumRef] = {x, other, shared};
                for (std::size_t k : chain) removed[k] = 1;
                continue;
            }
        }
        auto& last = steps[chain.back()];
        const ValueRef out = last.outputs[0];
        const DType dtype = last.outputTypes[0].dtype;
        last.operation = makeOp([x, out, dtype, shared](ExecutionContext& c) {
            c.set(out, shared->apply(c.get(x), dtype));
        });
        last.inputs = {x};
        last.releaseAfter = {x};
        last.fused = true;
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) removed[chain[k]] = 1;
    }
    dropSteps(steps, removed);
}

void FunctionBuilder::fuseAttention() {
    // softmax(scale * (q·kᵀ [+ shifted position scores])) · v, each intermediate read once by the
    // next step, becomes one step that keeps a block of scores in cache from the first product to
    // the last (MergedAttention). The position-score sum was merged by fuseRearrangements; it is
    // taken over here only in the form recorded then (shiftedSums_).
    auto& steps = compiled_.steps;
    const StepGraph graph = stepGraph(compiled_);
    const auto& producer = graph.producer;
    const auto& uses = graph.uses;
    const auto& reader = graph.reader;
    const auto once = [&](ValueRef r) { return r >= 0 && uses[static_cast<std::size_t>(r)] == 1; };
    const auto from = [&](ValueRef r) { return r >= 0 ? producer[static_cast<std::size_t>(r)] : -1; };
    // The recorded operands of step `s` when it is a plain matmul.
    const auto product = [&](int s) -> const Product* {
        if (s < 0 || steps[static_cast<std::size_t>(s)].opType != "matmul" || steps[static_cast<std::size_t>(s)].fused) return nullptr;
        const auto it = products_.find(steps[static_cast<std::size_t>(s)].outputs[0]);
        return it == products_.end() ? nullptr : &it->second;
    };
    // A float value of fixed shape read as matrices: batches x rows x columns (rank 3, or rank 4
    // with a leading axis of one).
    struct Matrices {
        std::int64_t batches = 0, rows = 0, columns = 0;
    };
    const auto matrices = [&](ValueRef r) -> std::optional<Matrices> {
        if (r == kNoValue) return std::nullopt;
        Shape shape;
        if (r < 0) {
            const Tensor& t = constantHeader(r);
            if (!t.isFloat()) return std::nullopt;
            shape = t.shape;
        } else {
            const Type* t = declaredType(r);
            if (!t || !t->isTensor() || !storedAsFloat(t->dtype)) return std::nullopt;
            shape = t->shape;
        }
        if (shape.size() == 4 && shape[0] == 1) shape.erase(shape.begin());
        if (shape.size() != 3 || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; })) return std::nullopt;
        return Matrices{shape[0], shape[1], shape[2]};
    };
    const auto swapped = [&](ValueRef r) { return AttentionOperand{r, leadingSwapped(r)}; };
    // A query read through a transpose left to its product (leading-swapped) from a sum of a
    // runtime value and a constant [heads, depth] bias (relative-position attention's u and v):
    // the bias is added as the rows are read, and the sum and the transpose go.
    const auto takeBias = [&](AttentionOperand& operand, std::int64_t batches, std::int64_t depth, std::vector<int>& gone) {
        if (!operand.swapped || !once(operand.ref)) return;
        const int split = from(operand.ref);
        if (split < 0 || steps[static_cast<std::size_t>(split)].opType != "transpose" || steps[static_cast<std::size_t>(split)].fused ||
            steps[static_cast<std::size_t>(split)].inputs.size() != 1) {
            return;
        }
        const ValueRef summed = steps[static_cast<std::size_t>(split)].inputs[0];
        const int sum = from(summed);
        const auto noted = sums_.find(summed);
        if (!once(summed) || sum < 0 || noted == sums_.end() || steps[static_cast<std::size_t>(sum)].opType != "add" ||
            steps[static_cast<std::size_t>(sum)].fused || steps[static_cast<std::size_t>(sum)].inputs.size() != 1) {
            return;
        }
        const ValueRef value = noted->second.first >= 0 ? noted->second.first : noted->second.second;
        const ValueRef bias = noted->second.first >= 0 ? noted->second.second : noted->second.first;
        if (value < 0 || bias >= 0 || bias == kNoValue || steps[static_cast<std::size_t>(sum)].inputs[0] != value) return;
        const Type* valueType = declaredType(value);
        const Type* sumType = declaredType(summed);
        const Tensor& values = constant(bias);
        Shape biasShape = values.shape;
        while (!biasShape.empty() && biasShape.front() == 1 && biasShape.size() > 2) biasShape.erase(biasShape.begin());
        if (!valueType || !sumType || valueType->shape != sumType->shape || !storedAsFloat(valueType->dtype) ||
            !storedAsFloat(sumType->dtype) || !values.buffer || !values.isFloat() || biasShape != Shape{batches, depth}) {
            return;
        }
        operand.ref = value;
        operand.bias.assign(values.f(), values.f() + values.count());
        gone.push_back(split);
        gone.push_back(sum);
    };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        auto& softmax = steps[s];
        if (softmax.opType != "softmax" || softmax.fused || softmax.outputs.size() != 1) continue;
        const auto noted = softmaxes_.find(softmax.outputs[0]);
        if (noted == softmaxes_.end()) continue;
        const ValueRef probabilities = softmax.outputs[0];
        const ValueRef x = noted->second.first;
        const auto scores = matrices(probabilities);
        const std::int64_t rank = static_cast<std::int64_t>(softmax.outputTypes[0].shape.size());
        const std::int64_t axis = noted->second.second < 0 ? noted->second.second + rank : noted->second.second;
        if (!scores || axis != rank - 1 || !once(probabilities) || !once(x)) continue;
        const int last = reader[static_cast<std::size_t>(probabilities)];
        const Product* weighted = product(last);
        if (!weighted || weighted->x != probabilities || weighted->y == probabilities || weighted->transposeX || weighted->transposeY) continue;
        // The scaling left to the softmax (leaveScaleToSoftmax) is a step that hands its input on.
        ValueRef summed = x;
        int scaling = -1;
        const std::optional<float> scale = softmaxScale(x);
        if (scale) {
            scaling = from(x);
            if (scaling < 0 || steps[static_cast<std::size_t>(scaling)].opType != "mul" || steps[static_cast<std::size_t>(scaling)].fused ||
                steps[static_cast<std::size_t>(scaling)].inputs.size() != 1) {
                continue;
            }
            summed = steps[static_cast<std::size_t>(scaling)].inputs[0];
            if (!once(summed)) continue;
        }
        int contentStep = from(summed), positionStep = -1, sumStep = -1;
        const ShiftedSum* shifted = nullptr;
        if (const auto it = shiftedSums_.find(summed); it != shiftedSums_.end()) {
            shifted = &it->second;
            sumStep = contentStep;
            if (!once(shifted->moved) || !once(shifted->other)) continue;
            contentStep = from(shifted->other);
            positionStep = from(shifted->moved);
        }
        const Product* content = product(contentStep);
        if (!content || content->transposeX || !content->transposeY || content->x < 0) continue;
        const auto q = matrices(content->x), k = matrices(content->y), v = matrices(weighted->y);
        const auto result = matrices(steps[static_cast<std::size_t>(last)].outputs[0]);
        if (!q || !k || !v || !result || q->batches != scores->batches || k->batches != scores->batches ||
            v->batches != scores->batches || result->batches != scores->batches || q->rows != scores->rows ||
            k->rows != scores->columns || k->columns != q->columns || v->rows != scores->columns || result->rows != scores->rows ||
            result->columns != v->columns) {
            continue;
        }
        MergedAttention plan;
        plan.query = swapped(content->x);
        plan.key = swapped(content->y);
        plan.value = swapped(weighted->y);
        plan.batches = scores->batches;
        plan.rows = scores->rows;
        plan.keys = scores->columns;
        plan.depth = q->columns;
        plan.valueDepth = v->columns;
        plan.scale = scale.value_or(1.0f);
        if (shifted) {
            const Product* position = product(positionStep);
            if (!position || position->transposeX || !position->transposeY || position->x < 0) continue;
            const auto pq = matrices(position->x), positions = matrices(position->y), moved = matrices(shifted->moved);
            if (!pq || !positions || !moved || pq->batches != plan.batches || positions->batches != plan.batches ||
                pq->rows != plan.rows || pq->columns != plan.depth || positions->columns != plan.depth ||
                moved->batches != plan.batches || moved->rows != plan.rows || moved->columns != positions->rows ||
                elementCount(shifted->plan->outputShape()) != plan.batches * plan.rows * plan.keys ||
                shifted->plan->outputShape().back() != plan.keys) {
                continue;
            }
            // Each score row must add one run of the same row of the position scores.
            const auto sources = shifted->plan->rowSources();
            const std::int64_t width = moved->columns;
            bool banded = sources && static_cast<std::int64_t>(sources->size()) == plan.batches * plan.rows;
            for (std::size_t r = 0; banded && r < sources->size(); ++r) {
                const std::int64_t source = (*sources)[r];
                banded = source / width == static_cast<std::int64_t>(r) && source % width + plan.keys <= width;
                if (banded) plan.shiftColumns.push_back(source % width);
            }
            if (!banded) continue;
            plan.positionQuery = swapped(position->x);
            plan.positions = swapped(position->y);
            plan.positionRows = positions->rows;
        }
        std::vector<int> gone{contentStep, positionStep, sumStep, scaling, static_cast<int>(s)};
        takeBias(plan.query, plan.batches, plan.depth, gone);
        if (shifted) takeBias(plan.positionQuery, plan.batches, plan.depth, gone);
        auto& merged = steps[static_cast<std::size_t>(last)];
        plan.out = merged.outputs[0];
        plan.outShape = merged.outputTypes[0].shape;
        plan.outType = merged.outputTypes[0].dtype;
        // A copying transpose that merges the heads back, the result's one reader: the result is
        // written in its order straight away.
        int merging = -1;
        if (once(plan.out)) {
            const int t = reader[static_cast<std::size_t>(plan.out)];
            const auto& step = steps[static_cast<std::size_t>(t)];
            const auto noted = transposes_.find(step.outputs.empty() ? kNoValue : step.outputs[0]);
            const Shape& shape = step.outputTypes.empty() ? plan.outShape : step.outputTypes[0].shape;
            const bool exchange = noted != transposes_.end() &&
                                  ((shape.size() == 4 && noted->second.second == std::vector<std::int64_t>{0, 2, 1, 3}) ||
                                   (shape.size() == 3 && noted->second.second == std::vector<std::int64_t>{1, 0, 2}));
            Shape exchanged = plan.outShape;
            if (exchanged.size() >= 3) std::swap(exchanged[exchanged.size() - 3], exchanged[exchanged.size() - 2]);
            if (exchange && !step.fused && step.outputs.size() == 1 && noted->second.first == plan.out && shape == exchanged &&
                storedAsFloat(step.outputTypes[0].dtype)) {
                merging = t;
                plan.out = step.outputs[0];
                plan.outShape = shape;
                plan.outType = step.outputTypes[0].dtype;
                plan.outSwapped = true;
                merged.outputs = step.outputs;
                merged.outputTypes = step.outputTypes;
                merged.name = step.name;
            }
        }
        std::vector<ValueRef> read;
        for (const AttentionOperand& o : {plan.query, plan.key, plan.value, plan.positionQuery, plan.positions}) {
            if (o.ref >= 0 && std::find(read.begin(), read.end(), o.ref) == read.end()) read.push_back(o.ref);
        }
        merged.operation = makeMergedAttention(std::move(plan));
        merged.inputs = read;
        merged.releaseAfter = read;
        merged.fused = true;
        gone.push_back(merging);
        for (int r : gone) {
            if (r >= 0) removed[static_cast<std::size_t>(r)] = 1;
        }
    }
    dropSteps(steps, removed);
}

void FunctionBuilder::findStateUpdatesInPlace() {
    // A key-value cache is updated as read_state -> slice_update -> coreml_update_state (or
    // write_state) of one state. When the value read feeds only the update, and the state is
    // written with the update's result before anything else touches it, the update may write
    // into the state's buffer directly instead of copying the whole cache twice.
    auto& steps = compiled_.steps;
    const std::vector<int> uses = stepGraph(compiled_).uses;
    auto readsOnce = [&](const CompiledFunction::Step& step, ValueRef r) {
        return std::count(step.inputs.begin(), step.inputs.end(), r) == 1;
    };
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (steps[a].opType != "read_state" || steps[a].outputs.size() != 1) continue;
        const int state = steps[a].state;
        const ValueRef read = steps[a].outputs[0];
        if (uses[static_cast<std::size_t>(read)] != 1) continue;
        for (std::size_t b = a + 1; b < steps.size(); ++b) {
            if (steps[b].state == state) break;  // the state is touched before the update
            if (std::find(steps[b].inputs.begin(), steps[b].inputs.end(), read) == steps[b].inputs.end()) continue;
            if (steps[b].opType != "slice_update" || !readsOnce(steps[b], read)) break;
            const ValueRef updated = steps[b].outputs[0];
            for (std::size_t c = b + 1; c < steps.size(); ++c) {
                if (steps[c].state != state) continue;
                const bool writes = steps[c].opType == "coreml_update_state" || steps[c].opType == "write_state";
                if (writes && std::find(steps[c].inputs.begin(), steps[c].inputs.end(), updated) != steps[c].inputs.end()) {
                    steps[b].facts.stateUpdatedInPlace = state;
                }
                break;
            }
            break;
        }
    }
}

const Type* FunctionBuilder::declaredType(ValueRef ref) const {
    for (const auto& port : compiled_.inputs) {
        if (port.ref == ref) return &port.type;
    }
    for (const auto& step : compiled_.steps) {
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            if (step.outputs[k] == ref) return &step.outputTypes[k];
        }
    }
    return nullptr;
}

void FunctionBuilder::absorbFollowingOps() {
    // A convolution followed by a residual block's add and activation can write the block's
    // result itself, sparing a pass over the feature maps for each: the steps it takes over then
    // only hand its result on.
    auto& steps = compiled_.steps;
    const StepGraph graph = stepGraph(compiled_);
    const auto& producer = graph.producer;
    const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (steps[a].opType != "conv" || steps[a].fused || steps[a].outputs.size() != 1) continue;
        ValueRef value = steps[a].outputs[0];
        int next = soleReader(value);
        if (next < 0) continue;
        auto& add = steps[static_cast<std::size_t>(next)];
        if (add.opType == "add" && !add.fused && add.inputs.size() == 2 && add.outputs.size() == 1) {
            const ValueRef other = add.inputs[0] == value ? add.inputs[1] : add.inputs[0];
            const Type* mine = declaredType(value);
            const Type* theirs = declaredType(other);
            if (other == value || producer[static_cast<std::size_t>(other)] >= static_cast<int>(a) || !mine || !theirs ||
                !theirs->isTensor() || !storedAsFloat(theirs->dtype) || mine->shape != theirs->shape ||
                add.outputTypes[0].shape != mine->shape ||
                !steps[a].operation->absorb("add", other)) {
                continue;
            }
            steps[a].inputs.push_back(other);
            steps[a].releaseAfter.push_back(other);
            add.operation = handOn(value, add.outputs[0]);
            add.fused = true;
            value = add.outputs[0];
            next = soleReader(value);
            if (next < 0) continue;
        }
        auto& relu = steps[static_cast<std::size_t>(next)];
        if (relu.opType == "relu" && !relu.fused && relu.outputs.size() == 1 && steps[a].operation->absorb("relu", kNoValue)) {
            relu.operation = handOn(value, relu.outputs[0]);
            relu.fused = true;
        }
    }
}

void FunctionBuilder::absorbChannelAffines() {
    auto& steps = compiled_.steps;
    const StepGraph graph = stepGraph(compiled_);
    for (std::size_t n = 0; n < steps.size(); ++n) {
        auto& norm = steps[n];
        if (norm.opType != "batch_norm" || norm.fused || norm.state >= 0 || norm.outputs.size() != 1 ||
            !storedAsFloat(norm.outputTypes[0].dtype)) {
            continue;
        }
        const auto found = channelAffines_.find(norm.outputs[0]);
        if (found == channelAffines_.end() || found->second.x < 0) continue;
        const ValueRef x = found->second.x;
        const int made = graph.producer[static_cast<std::size_t>(x)];
        if (made < 0 || graph.soleReader(x) != static_cast<int>(n)) continue;
        auto& product = steps[static_cast<std::size_t>(made)];
        if (product.fused || product.state >= 0 || product.outputs.size() != 1) continue;
        const ValueRef result = norm.outputs[0];
        const int after = graph.soleReader(result);
        const bool silu = after >= 0 && steps[static_cast<std::size_t>(after)].opType == "silu" &&
                          !steps[static_cast<std::size_t>(after)].fused && steps[static_cast<std::size_t>(after)].state < 0 &&
                          steps[static_cast<std::size_t>(after)].inputs == std::vector<ValueRef>{result} &&
                          steps[static_cast<std::size_t>(after)].outputs.size() == 1 &&
                          steps[static_cast<std::size_t>(after)].outputTypes[0].shape == norm.outputTypes[0].shape &&
                          storedAsFloat(steps[static_cast<std::size_t>(after)].outputTypes[0].dtype);
        if (!product.operation->absorbChannelAffine(found->second.scale, found->second.shift, silu)) continue;
        norm.operation = handOn(x, result);
        norm.fused = true;
        if (silu) {
            auto& activation = steps[static_cast<std::size_t>(after)];
            activation.operation = handOn(result, activation.outputs[0]);
            activation.fused = true;
        }
    }
}

void FunctionBuilder::absorbResidualAdds() {
    // A residual block ends in a product whose result is added to the block's input: a
    // feed-forward module's down projection (through its half-step scaling), attention's output
    // projection, a convolution module's last pointwise convolution (through the transpose that
    // only relabels its time-major result). The product adds the input to each block of its
    // result while the block is still in cache, sparing the add a pass over both operands.
    auto& steps = compiled_.steps;
    const StepGraph graph = stepGraph(compiled_);
    std::vector<char> removed(steps.size(), 0);
    const auto fixedFloat = [](const Type* t) {
        return t && t->isTensor() && storedAsFloat(t->dtype) && !t->shape.empty() &&
               std::all_of(t->shape.begin(), t->shape.end(), [](std::int64_t d) { return d >= 0; });
    };
    // Steps that hand `value` on with its storage unchanged: the activation or scaling its product
    // applied itself, and the transpose that relabels a time-major convolution result.
    const auto handsOn = [&](const CompiledFunction::Step& step, ValueRef value) {
        if (step.fused || step.state >= 0 || step.inputs != std::vector<ValueRef>{value} || step.outputs.size() != 1) return false;
        if (step.opType == "mul" || step.opType == "relu" || step.opType == "silu") return activated(value);
        return step.opType == "transpose" && trailingSwapped(value);
    };
    for (std::size_t p = 0; p < steps.size(); ++p) {
        auto& product = steps[p];
        if ((product.opType != "linear" && product.opType != "conv") || product.fused || product.state >= 0 ||
            product.outputs.size() != 1 || leadingSwapped(product.outputs[0])) {
            continue;
        }
        ValueRef value = product.outputs[0];
        int next = graph.soleReader(value);
        bool relabelled = false;
        while (next >= 0 && handsOn(steps[static_cast<std::size_t>(next)], value)) {
            relabelled = relabelled || steps[static_cast<std::size_t>(next)].opType == "transpose";
            value = steps[static_cast<std::size_t>(next)].outputs[0];
            next = graph.soleReader(value);
        }
        if (next < 0 || relabelled != trailingSwapped(product.outputs[0])) continue;
        auto& add = steps[static_cast<std::size_t>(next)];
        if (add.opType != "add" || add.fused || add.state >= 0 || add.inputs.size() != 2 || add.outputs.size() != 1) continue;
        const ValueRef other = add.inputs[0] == value ? add.inputs[1] : add.inputs[0];
        const Type* mine = declaredType(value);
        const Type* theirs = declaredType(other);
        // The other addend: made before the product, stored in its declared order, of the same
        // shape and type as the sum (nothing broadcast).
        if (other == value || (add.inputs[0] != value && add.inputs[1] != value) ||
            graph.producer[static_cast<std::size_t>(other)] >= static_cast<int>(p) || leadingSwapped(other) ||
            trailingSwapped(other) || leadingSwapped(value) || trailingSwapped(value) || !fixedFloat(mine) || !fixedFloat(theirs) ||
            mine->shape != theirs->shape || mine->dtype != theirs->dtype || add.outputTypes[0].shape != mine->shape ||
            add.outputTypes[0].dtype != mine->dtype || !product.operation->absorb("residual", other)) {
            continue;
        }
        product.inputs.push_back(other);
        product.releaseAfter.push_back(other);
        const ValueRef sum = add.outputs[0];
        add.operation = makeOp([value, sum](ExecutionContext& c) {
            Tensor result = c.get(value);
            c.set(sum, std::move(result));
        });
        add.inputs = {value};
        add.releaseAfter = {value};
        add.fused = true;
        // A layer norm of the sum over its last axis (the next block's, or a post-norm layer's),
        // and one of that norm in turn: the product normalises each whole row it finishes, while
        // the row is in cache.
        const Shape shape = mine->shape;
        const DType dtype = mine->dtype;
        ValueRef normed = sum;
        for (std::size_t n = static_cast<std::size_t>(next) + 1; n < steps.size(); ++n) {
            auto& norm = steps[n];
            const auto noted = layerNorms_.find(norm.outputs.empty() ? kNoValue : norm.outputs[0]);
            if (norm.opType != "layer_norm" || norm.fused || removed[n] || norm.state >= 0 || norm.inputs != std::vector<ValueRef>{normed} ||
                norm.outputs.size() != 1 || noted == layerNorms_.end() || noted->second.x != normed) {
                continue;
            }
            const auto rank = static_cast<std::int64_t>(shape.size());
            const auto& axes = noted->second.axes;
            const auto parameter = [&](ValueRef r) {
                return r == kNoValue || (r < 0 && constantHeader(r).isFloat() && constantHeader(r).count() == shape.back());
            };
            RowNormalisation rows = noted->second.norm;
            rows.shape = norm.outputTypes[0].shape;
            if (axes.size() != 1 || (axes[0] != -1 && axes[0] != rank - 1) || norm.outputTypes[0].shape != shape ||
                norm.outputTypes[0].dtype != dtype || !parameter(rows.gamma) || !parameter(rows.beta) ||
                !product.operation->absorbNormalisation(rows)) {
                break;
            }
            product.outputs.push_back(norm.outputs[0]);
            product.outputTypes.push_back(norm.outputTypes[0]);
            removed[n] = 1;
            normed = norm.outputs[0];
        }
    }
    dropSteps(steps, removed);
}

void FunctionBuilder::absorbGatedLinearUnits() {
    auto& steps = compiled_.steps;
    const StepGraph graph = stepGraph(compiled_);
    const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
    const auto open = [&](int s, const char* opType, std::size_t outputs) {
        return s >= 0 && steps[static_cast<std::size_t>(s)].opType == opType && !steps[static_cast<std::size_t>(s)].fused &&
               steps[static_cast<std::size_t>(s)].outputs.size() == outputs && steps[static_cast<std::size_t>(s)].state < 0;
    };
    std::vector<char> removed(steps.size(), 0);
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (!open(static_cast<int>(a), "conv", 1)) continue;
        const ValueRef h = steps[a].outputs[0];
        const int split = soleReader(h);
        if (!open(split, "split", 2) || steps[static_cast<std::size_t>(split)].inputs != std::vector<ValueRef>{h}) continue;
        const auto& halves = steps[static_cast<std::size_t>(split)];
        const int sigmoid = soleReader(halves.outputs[1]);
        if (!open(sigmoid, "sigmoid", 1) || steps[static_cast<std::size_t>(sigmoid)].inputs != std::vector<ValueRef>{halves.outputs[1]}) continue;
        const int mul = soleReader(halves.outputs[0]);
        if (!open(mul, "mul", 1) || mul != soleReader(steps[static_cast<std::size_t>(sigmoid)].outputs[0])) continue;
        auto& product = steps[static_cast<std::size_t>(mul)];
        // The halves split the channels (axis 1) of [N, 2C, ...] evenly, and every result is a float of that half's shape.
        const Type& whole = steps[a].outputTypes[0];
        const Type& half = halves.outputTypes[0];
        if (whole.shape.size() < 3 || half.shape.size() != whole.shape.size() || whole.shape[1] < 0 || whole.shape[1] % 2 != 0 ||
            !storedAsFloat(whole.dtype) || !storedAsFloat(product.outputTypes[0].dtype)) {
            continue;
        }
        Shape expected = whole.shape;
        expected[1] /= 2;
        if (half.shape != expected || halves.outputTypes[1].shape != expected || product.outputTypes[0].shape != expected ||
            steps[static_cast<std::size_t>(sigmoid)].outputTypes[0].shape != expected) {
            continue;
        }
        if (!steps[a].operation->absorb("gated_linear_unit", kNoValue)) continue;
        steps[a].outputTypes[0] = product.outputTypes[0];
        const ValueRef result = product.outputs[0];
        product.operation = handOn(h, result);
        product.inputs = {h};
        product.releaseAfter = {h};
        product.fused = true;
        removed[static_cast<std::size_t>(split)] = 1;
        removed[static_cast<std::size_t>(sigmoid)] = 1;
    }
    dropSteps(steps, removed);
}

void FunctionBuilder::joinLinears() {
    auto& steps = compiled_.steps;
    // Only layers of fixed float results, on a plain step; the first of a group runs the joined
    // product in its place (their common input is ready there) and the others go.
    std::map<ValueRef, std::vector<std::size_t>> byInput;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const auto& step = steps[s];
        if (step.opType != "linear" || step.fused || step.state >= 0 || step.outputs.size() != 1 || step.inputs.size() != 1) continue;
        const auto linear = step.operation->preparedLinear();
        const Shape& shape = step.outputTypes[0].shape;
        if (!linear || linear->x != step.inputs[0] || linear->out != step.outputs[0] || !storedAsFloat(step.outputTypes[0].dtype) ||
            shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; })) {
            continue;
        }
        byInput[step.inputs[0]].push_back(s);
    }
    std::vector<char> removed(steps.size(), 0);
    for (const auto& [x, group] : byInput) {
        if (group.size() < 2) continue;
        std::vector<compute::PreparedWeights> parts;
        std::vector<PreparedLinear> linears;
        for (std::size_t s : group) {
            linears.push_back(*steps[s].operation->preparedLinear());
            parts.push_back(*linears.back().weights);
        }
        if (std::any_of(parts.begin(), parts.end(), [&](const compute::PreparedWeights& w) {
                return w.k() != parts.front().k() || w.reduced() != parts.front().reduced();
            })) {
            continue;
        }
        const compute::PreparedWeights joined = compute::PreparedWeights::join(parts);
        const std::vector<std::int64_t> columns = joined.partColumns();
        const std::int64_t k = joined.k();
        auto& first = steps[group.front()];
        first.operation = makeOp([joined, columns, k, x = x, linears](ExecutionContext& c) {
            const Tensor input = asFloat(c.get(x));
            if (input.rank() < 1 || input.shape.back() != k) {
                throw OpFailure("linear of " + shapeText(input.shape) + " with weights of " + std::to_string(k) + " inputs");
            }
            const std::int64_t rows = input.count() / std::max<std::int64_t>(k, 1);
            std::vector<Tensor> results;
            std::vector<Tensor> biases;
            std::vector<compute::PreparedWeights::Output> outputs;
            for (std::size_t p = 0; p < linears.size(); ++p) {
                Shape shape = input.shape;
                shape.back() = columns[p];
                results.push_back(Tensor::make(input.dtype, shape));
                const float* bias = nullptr;
                if (linears[p].bias != kNoValue) {
                    biases.push_back(asFloat(c.get(linears[p].bias)));
                    if (biases.back().count() != columns[p]) {
                        throw OpFailure("bias of " + shapeText(biases.back().shape) + " for " + std::to_string(columns[p]) + " outputs");
                    }
                    bias = biases.back().f();
                }
                outputs.push_back({nullptr, columns[p], bias});
            }
            for (std::size_t p = 0; p < results.size(); ++p) outputs[p].c = results[p].f();
            joined.multiplyParts(compute::ThreadPool::shared(), false, rows, input.f(), k, outputs);
            for (std::size_t p = 0; p < results.size(); ++p) c.set(linears[p].out, std::move(results[p]));
        });
        for (std::size_t i = 1; i < group.size(); ++i) {
            first.outputs.push_back(steps[group[i]].outputs[0]);
            first.outputTypes.push_back(steps[group[i]].outputTypes[0]);
            removed[group[i]] = 1;
        }
        first.fused = true;
    }
    dropSteps(steps, removed);
}

void FunctionBuilder::limitProductsToMasks() {
    // A decoder step's attention multiplies its query by every slot of a key cache, scales the
    // scores and then selects them where a mask keeps the filled slots, a constant elsewhere. The
    // scores past the mask's last kept slot are never seen, so the product (Operation::absorb
    // "select") may stop there; it needs the mask first, so the steps that make the mask move ahead
    // of it when they come after it. Moving a step earlier, to where everything it reads is
    // already made, leaves what it reads unchanged.
    auto& steps = compiled_.steps;
    for (std::size_t m = 0; m < steps.size(); ++m) {
        if (steps[m].opType != "matmul" || steps[m].fused || steps[m].outputs.size() != 1) continue;
        const StepGraph graph = stepGraph(compiled_);
        const auto& producer = graph.producer;
        const auto soleReader = [&](ValueRef r) { return graph.soleReader(r); };
        const Shape& scores = steps[m].outputTypes[0].shape;
        if (scores.empty()) continue;
        ValueRef value = steps[m].outputs[0];
        int next = soleReader(value);
        // At most one scaling between: a mul of the scores by a constant, of their shape.
        if (next >= 0 && steps[static_cast<std::size_t>(next)].opType == "mul" && steps[static_cast<std::size_t>(next)].inputs.size() == 1 &&
            steps[static_cast<std::size_t>(next)].outputs.size() == 1 && steps[static_cast<std::size_t>(next)].outputTypes[0].shape == scores) {
            value = steps[static_cast<std::size_t>(next)].outputs[0];
            next = soleReader(value);
        }
        if (next < 0) continue;
        const auto& select = steps[static_cast<std::size_t>(next)];
        if (select.opType != "select" || select.inputs.size() != 2 || select.outputs.size() != 1 || select.outputTypes[0].shape != scores) {
            continue;
        }
        // The scores must be what the select keeps where the mask is true (its `a`), the mask a
        // runtime value along the scores' last axis.
        const Statement* statement = nullptr;
        for (const auto& candidate : function_.statements) {
            if (!candidate.outputs.empty() && candidate.outputs[0].name == select.name) statement = &candidate;
        }
        const Binding* a = statement ? statement->input("a") : nullptr;
        const Binding* cond = statement ? statement->input("cond") : nullptr;
        if (!a || !cond || a->kind != Binding::Kind::name || cond->kind != Binding::Kind::name || stateIndex(cond->name) >= 0 ||
            names_.count(a->name) == 0 || names_.at(a->name) != value || names_.count(cond->name) == 0) {
            continue;
        }
        const ValueRef mask = names_.at(cond->name);
        const Type* maskType = mask >= 0 ? declaredType(mask) : nullptr;
        if (!maskType || !maskType->isTensor() || maskType->shape.empty() || maskType->shape.back() != scores.back() ||
            elementCount(maskType->shape) != scores.back()) {
            continue;
        }
        // The steps after the product that the mask needs, in order; none may be the product's
        // own followers, touch a state or have been merged into another step.
        std::vector<int> chain;
        std::function<bool(ValueRef)> needs = [&](ValueRef r) {
            const int p = r >= 0 ? producer[static_cast<std::size_t>(r)] : -1;
            if (p < static_cast<int>(m)) return true;
            if (p == static_cast<int>(m) || p >= next || steps[static_cast<std::size_t>(p)].state >= 0 || steps[static_cast<std::size_t>(p)].fused) {
                return false;
            }
            if (std::find(chain.begin(), chain.end(), p) != chain.end()) return true;
            for (ValueRef in : steps[static_cast<std::size_t>(p)].inputs) {
                if (!needs(in)) return false;
            }
            chain.push_back(p);
            return true;
        };
        if (!needs(mask) || chain.size() > 8 || !steps[m].operation->absorb("select", mask)) continue;
        steps[m].inputs.push_back(mask);
        steps[m].releaseAfter.push_back(mask);
        if (chain.empty()) continue;
        std::sort(chain.begin(), chain.end());
        std::vector<CompiledFunction::Step> reordered;
        reordered.reserve(steps.size());
        for (std::size_t s = 0; s < m; ++s) reordered.push_back(std::move(steps[s]));
        for (int c : chain) reordered.push_back(std::move(steps[static_cast<std::size_t>(c)]));
        for (std::size_t s = m; s < steps.size(); ++s) {
            if (std::find(chain.begin(), chain.end(), static_cast<int>(s)) == chain.end()) reordered.push_back(std::move(steps[s]));
        }
        steps = std::move(reordered);
        m += chain.size();
    }
}

CompiledFunction FunctionBuilder::build() {
    countUses();
    addParameters();
    for (const auto& statement : function_.statements) {
        addStatement(statement);
    }
    for (const auto& name : function_.outputs) {
        CompiledFunction::Port port;
        port.name = name;
        port.ref = lookup(name, function_.line);
        if (port.ref < 0) {
            constant(port.ref);  // a weight returned as it is must be read
        }
        bool found = false;
        for (const auto& p : compiled_.inputs) {
            if (p.name == name) {
                port.type = p.type;
                found = true;
            }
        }
        for (const auto& statement : function_.statements) {
            for (const auto& out : statement.outputs) {
                if (out.name == name) {
                    port.type = out.type;
                    found = true;
                }
            }
        }
        if (!found || !port.type.isTensor()) {
            fail(function_.line, "output '" + name + "' is not a tensor");
        }
        port.defaultShape = port.type.shape;
        compiled_.outputs.push_back(std::move(port));
    }
    removeDeadSteps();
    fuseRearrangements();
    fuseAttention();
    joinLinears();
    absorbGatedLinearUnits();
    absorbChannelAffines();
    absorbFollowingOps();
    absorbResidualAdds();
    limitProductsToMasks();
    computeReleases();
    findStateUpdatesInPlace();
    return std::move(compiled_);
}

}  // namespace coreml::mil

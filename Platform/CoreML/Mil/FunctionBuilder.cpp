#include "Platform/CoreML/Mil/FunctionBuilder.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/MemoryBudget.hpp"
#include "Platform/CoreML/Mil/OpBuilder.hpp"
#include "Platform/CoreML/Mil/OpRegistry.hpp"
#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace coreml::mil {

const WeightFile& WeightStore::file(const std::string& pathInProgram, const std::filesystem::path& milFile) {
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
    // One open file for each file however the program spells its path, so that a load reads
    // each from the descriptor its prepared weights are keyed by.
    const std::string name = relative.lexically_normal().string();
    if (auto it = files_.find(name); it != files_.end()) return *it->second;
    return *files_.emplace(name, WeightFile::open(folder_ / relative)).first->second;
}

FunctionBuilder::FunctionBuilder(const Function& function, const std::filesystem::path& milFile, WeightStore& weights,
                                 compute::PreparedWeightsCache* cache)
    : function_(function), milFile_(milFile), weights_(weights), cache_(cache), graph_(function, compiled_, *this) {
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
    if (!graph_.named(name)) {
        fail(line, "'" + name + "' is used before it is defined");
    }
    return graph_.valueNamed(name);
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
    const Deferred* stored = nullptr;  // a blob read only when its weights are prepared, not restored
    auto source = compute::PreparedWeights::Source::fp32;
    // What the weights are prepared from and how, for the cache: a blob of a weight file by its
    // place (the files themselves are the cache's key), values computed at load by a digest.
    std::string identity;
    if (auto it = deferred_.find(index); it != deferred_.end()) {
        const Deferred& d = it->second;
        d.file->check(d.offset, d.dtype, value.shape);
        stored = &d;
        source = d.dtype == DType::fp16   ? compute::PreparedWeights::Source::fp16
                 : d.dtype == DType::bf16 ? compute::PreparedWeights::Source::bf16
                                          : compute::PreparedWeights::Source::fp32;
        if (cache_) {
            identity = "blob " + d.file->path().lexically_relative(milFile_.parent_path()).string() + " at " +
                       std::to_string(d.offset) + " " + dtypeName(d.dtype);
        }
    } else {
        data = value.f();
        if (cache_) identity = "values " + compute::PreparedWeightsCache::contentDigest(data, static_cast<std::size_t>(value.count()) * sizeof(float));
    }
    auto make = [&] {
        std::shared_ptr<const void> blob;
        if (stored) blob = stored->file->storedData(stored->offset, stored->dtype, value.shape);
        return compute::PreparedWeights::prepare(blob ? blob.get() : data, source, transposed, transposed ? columns : rows, transposed ? rows : columns,
                                                 columns);
    };
    compute::PreparedWeights prepared;
    if (cache_) {
        identity += " " + shapeText(value.shape) + " as " + std::to_string(rows) + " x " + std::to_string(columns) +
                    (transposed ? " transposed" : "") +
                    (compute::reducedPrecisionProducts() ? " bf16" : compute::int8Products() ? " int8" : " fp32");
        prepared = cache_->prepare(identity, make);
    } else {
        prepared = make();
    }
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
        if (graph_.named(param.name) || states_.count(param.name)) {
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
        graph_.bind(param.name, port.ref);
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
        if (graph_.named(out.name) || states_.count(out.name)) {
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
        const int useCount = graph_.references(statement.outputs[0].name);
        if (val->value.kind == Element::Kind::blob && (compute::reducedPrecisionProducts() || compute::int8Products()) &&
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
                graph_.bind(statement.outputs[0].name, ref);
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
        graph_.bind(statement.outputs[0].name, ref);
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
                remainingUses_[static_cast<std::size_t>(-1 - ref)] = graph_.references(statement.outputs[k].name);
                graph_.bind(statement.outputs[k].name, ref);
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
        graph_.bind(statement.outputs[k].name, outputs[k]);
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

CompiledFunction FunctionBuilder::build(std::string* stepDump) {
    addParameters();
    planLayouts(graph_);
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
    runPasses(graph_);
    if (stepDump) *stepDump = graph_.dump();
    return std::move(compiled_);
}

}  // namespace coreml::mil

#include "Platform/CoreML/Mil/StepGraph.hpp"

#include <algorithm>
#include <functional>
#include <sstream>

namespace coreml::mil {

StepGraph::StepGraph(const Function& function, CompiledFunction& compiled, ConstantSource& constants)
    : function_(function), compiled_(compiled), constants_(constants) {
    std::function<void(const Binding&)> count = [&](const Binding& b) {
        if (b.kind == Binding::Kind::name) ++references_[b.name];
        for (const auto& item : b.items) count(item);
    };
    for (const auto& statement : function_.statements) {
        for (const auto& [argument, binding] : statement.inputs) count(binding);
        if (!statement.outputs.empty()) statements_[statement.outputs[0].name] = &statement;
    }
    for (const auto& name : function_.outputs) ++references_[name];
}

int StepGraph::references(const std::string& name) const {
    const auto it = references_.find(name);
    return it == references_.end() ? 0 : it->second;
}

const Statement* StepGraph::onlyReader(const std::string& name, std::string* argument) const {
    if (references(name) != 1) return nullptr;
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

const Statement* StepGraph::statementNamed(const std::string& name) const {
    const auto it = statements_.find(name);
    return it == statements_.end() ? nullptr : it->second;
}

std::optional<std::vector<std::int64_t>> StepGraph::literalInts(const Binding& binding) const {
    const Literal* literal = nullptr;
    if (binding.kind == Binding::Kind::literal) {
        literal = binding.literal.get();
    } else if (binding.kind == Binding::Kind::name) {
        const Statement* made = statementNamed(binding.name);
        if (!made || made->op != "const" || made->outputs.size() != 1) return std::nullopt;
        literal = made->attribute("val");
        if (!literal) {
            const Binding* val = made->input("val");
            if (val && val->kind == Binding::Kind::literal) literal = val->literal.get();
        }
    }
    if (!literal || !literal->type.isTensor() || storedAsFloat(literal->type.dtype) || literal->type.dtype == DType::string) {
        return std::nullopt;
    }
    const Element& e = literal->value;
    std::vector<std::int64_t> values;
    if (e.kind == Element::Kind::integer) {
        values.push_back(e.integer);
    } else if (e.kind == Element::Kind::list) {
        for (double n : e.numbers) values.push_back(static_cast<std::int64_t>(n));
        for (const auto& item : e.items) {
            if (item.kind != Element::Kind::integer) return std::nullopt;
            values.push_back(item.integer);
        }
    } else {
        return std::nullopt;
    }
    return values;
}

void StepGraph::bind(const std::string& name, ValueRef ref) { names_[name] = ref; }

ValueRef StepGraph::valueNamed(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? kNoValue : it->second;
}

void StepGraph::refresh() {
    const auto slots = static_cast<std::size_t>(compiled_.slotCount);
    producer_.assign(slots, -1);
    uses_.assign(slots, 0);
    reader_.assign(slots, -1);
    types_.assign(slots, {-2, 0});
    for (std::size_t k = 0; k < compiled_.inputs.size(); ++k) {
        const ValueRef r = compiled_.inputs[k].ref;
        if (r >= 0 && types_[static_cast<std::size_t>(r)].first == -2) types_[static_cast<std::size_t>(r)] = {-1, k};
    }
    for (std::size_t s = 0; s < compiled_.steps.size(); ++s) {
        const auto& step = compiled_.steps[s];
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            const auto r = static_cast<std::size_t>(step.outputs[k]);
            producer_[r] = static_cast<int>(s);
            if (types_[r].first == -2) types_[r] = {static_cast<int>(s), k};
        }
        for (ValueRef r : step.inputs) {
            ++uses_[static_cast<std::size_t>(r)];
            reader_[static_cast<std::size_t>(r)] = static_cast<int>(s);
        }
    }
    for (const auto& out : compiled_.outputs) {
        if (out.ref >= 0) uses_[static_cast<std::size_t>(out.ref)] += 2;
    }
}

int StepGraph::producer(ValueRef r) const { return r >= 0 ? producer_[static_cast<std::size_t>(r)] : -1; }

int StepGraph::uses(ValueRef r) const { return r >= 0 ? uses_[static_cast<std::size_t>(r)] : 0; }

int StepGraph::lastReader(ValueRef r) const { return r >= 0 ? reader_[static_cast<std::size_t>(r)] : -1; }

const Type* StepGraph::declaredType(ValueRef r) const {
    if (r < 0 || static_cast<std::size_t>(r) >= types_.size()) return nullptr;
    const auto [s, k] = types_[static_cast<std::size_t>(r)];
    if (s == -2) return nullptr;
    if (s == -1) return &compiled_.inputs[k].type;
    const auto& step = compiled_.steps[static_cast<std::size_t>(s)];
    if (k < step.outputs.size() && step.outputs[k] == r) return &step.outputTypes[k];
    // A pass moved the value to another step since the last refresh.
    for (const auto& other : compiled_.steps) {
        for (std::size_t j = 0; j < other.outputs.size(); ++j) {
            if (other.outputs[j] == r) return &other.outputTypes[j];
        }
    }
    return nullptr;
}

namespace {
bool listed(const std::vector<ValueRef>& values, ValueRef r) {
    return r >= 0 && std::find(values.begin(), values.end(), r) != values.end();
}
}  // namespace

bool StepGraph::leadingSwapped(ValueRef r) const { return listed(facts_.leadingSwapped, r); }

bool StepGraph::trailingSwapped(ValueRef r) const { return listed(facts_.trailingSwapped, r); }

bool StepGraph::activated(ValueRef r) const { return listed(facts_.activated, r); }

std::optional<float> StepGraph::softmaxScale(ValueRef r) const {
    const auto it = facts_.softmaxScales.find(r);
    if (it == facts_.softmaxScales.end()) return std::nullopt;
    return it->second;
}

void StepGraph::handOn(std::size_t s, ValueRef from, bool fused) {
    auto& step = compiled_.steps[s];
    step.operation = std::make_unique<HandOn>(from, step.outputs[0]);
    step.fused = step.fused || fused;
}

bool StepGraph::extendEpilogue(std::size_t s, const std::function<void(Epilogue&)>& part) {
    Operation& operation = *compiled_.steps[s].operation;
    Epilogue epilogue = operation.epilogue() ? *operation.epilogue() : Epilogue{};
    part(epilogue);
    return operation.takeEpilogue(epilogue);
}

void StepGraph::merge(std::size_t s, const std::string& what) {
    auto& step = compiled_.steps[s];
    step.form = (step.form.empty() ? step.opType : step.form) + "+" + what;
}

void StepGraph::removeSteps(const std::vector<char>& removed) {
    std::vector<Step> kept;
    kept.reserve(compiled_.steps.size());
    for (std::size_t s = 0; s < compiled_.steps.size(); ++s) {
        if (s >= removed.size() || !removed[s]) kept.push_back(std::move(compiled_.steps[s]));
    }
    compiled_.steps = std::move(kept);
    refresh();
}

std::string StepGraph::dump() const {
    std::map<ValueRef, std::string> names;
    for (const auto& [name, ref] : names_) names.emplace(ref, name);
    const auto nameOf = [&](ValueRef r) {
        const auto it = names.find(r);
        return it == names.end() ? "%" + std::to_string(r) : it->second;
    };
    std::ostringstream out;
    for (const auto& step : compiled_.steps) {
        for (std::size_t k = 0; k < step.outputs.size(); ++k) out << (k ? ", " : "") << nameOf(step.outputs[k]);
        const auto* passes = dynamic_cast<const HandOn*>(step.operation.get());
        const std::string form = !step.form.empty() ? step.form : passes ? (passes->relabels() ? "relabel" : "pass") : step.opType;
        out << " = " << form << "(";
        for (std::size_t k = 0; k < step.inputs.size(); ++k) out << (k ? ", " : "") << nameOf(step.inputs[k]);
        out << ")\n";
    }
    return out.str();
}

}  // namespace coreml::mil

#include "Platform/CoreML/Mil/OpRegistry.hpp"

#include <stdexcept>

namespace coreml::mil {

const OpRegistry& OpRegistry::shared() {
    static const OpRegistry registry = [] {
        OpRegistry r;
        for (const OpTable& table : {elementwiseOps(), reductionOps(), linearAlgebraOps(), convolutionOps(),
                                     normalizationOps(), shapeOps(), gatherScatterOps(), recurrentOps(),
                                     attentionOps(), constexprOps(), stateOps()}) {
            r.add(table);
        }
        return r;
    }();
    return registry;
}

void OpRegistry::add(const std::string& opType, OpFactory factory) {
    if (!factories_.emplace(opType, std::move(factory)).second) {
        throw std::logic_error("operation '" + opType + "' is registered twice");
    }
}

void OpRegistry::add(const OpTable& table) {
    for (const NamedOpFactory& entry : table) {
        add(entry.name, entry.factory);
    }
}

const OpFactory* OpRegistry::find(const std::string& opType) const {
    auto it = factories_.find(opType);
    return it == factories_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> n;
    for (const auto& entry : factories_) {
        n.push_back(entry.first);
    }
    return n;
}

}  // namespace coreml::mil

#pragma once

#include "Platform/CoreML/Mil/OpBuilder.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml::mil {

using OpFactory = std::function<std::unique_ptr<Operation>(OpBuilder&)>;

/// One operation of a family's table: its name in the program text and its factory.
struct NamedOpFactory {
    std::string name;
    OpFactory factory;
};
using OpTable = std::vector<NamedOpFactory>;

/// The operation families, each listed by its own file in Ops/.
OpTable elementwiseOps();
OpTable reductionOps();
OpTable linearAlgebraOps();
OpTable convolutionOps();
OpTable normalizationOps();
OpTable shapeOps();
OpTable gatherScatterOps();
OpTable recurrentOps();
OpTable attentionOps();
OpTable constexprOps();
OpTable stateOps();

/// Operation name -> factory, over every family's table.
class OpRegistry {
public:
    static const OpRegistry& shared();
    /// Throws std::logic_error for a name that is already registered: two families claiming one
    /// name would otherwise let the order of the tables decide silently.
    void add(const std::string& opType, OpFactory factory);
    void add(const OpTable& table);
    const OpFactory* find(const std::string& opType) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, OpFactory> factories_;
};

}  // namespace coreml::mil

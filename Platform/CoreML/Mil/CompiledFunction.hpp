#pragma once

#include "Platform/CoreML/MLMultiArrayShapeConstraint.hpp"
#include "Platform/CoreML/Mil/Operation.hpp"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreml::mil {

/// One function of a program, ready to run: constants materialised, operations resolved, the
/// slots of each runtime value known and freed after their last use.
struct CompiledFunction {
    struct Step {
        std::unique_ptr<Operation> operation;
        std::string opType;
        std::string name;  ///< the statement's first output, for messages
        int line = 0;
        std::vector<ValueRef> outputs;
        std::vector<Type> outputTypes;
        std::vector<ValueRef> releaseAfter;
        std::vector<ValueRef> inputs;  ///< runtime values read
        int state = -1;                ///< the state parameter it reads or writes
        bool fused = false;            ///< replaced at load by a merged form: later load passes leave it
        std::string form;              ///< what the step does when a pass merged others into it (the step dump)
        StepFacts facts;               ///< lastUses is set to releaseAfter when it runs
    };
    struct Port {
        std::string name;
        Type type;
        ValueRef ref = kNoValue;
        std::vector<std::int64_t> defaultShape;  ///< from FlexibleShapeInformation, else the declared shape
        MLMultiArrayShapeConstraint constraint;
    };

    std::string name;
    int opsetVersion = 18;
    std::vector<Port> inputs;
    std::vector<Port> states;
    std::vector<Port> outputs;
    std::deque<Tensor> constants;  // a deque: references stay valid while constants are added
    std::vector<Step> steps;
    std::int32_t slotCount = 0;
};

/// Checks a produced value against its declared type: rank and fixed extents must agree; the
/// storage is converted when the operation produced the other number kind. Throws OpFailure.
void conformToDeclared(Tensor& value, const Type& declared);

}  // namespace coreml::mil

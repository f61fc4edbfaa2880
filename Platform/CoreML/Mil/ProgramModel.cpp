#include "Platform/CoreML/Mil/ProgramModel.hpp"

#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/FunctionBuilder.hpp"
#include "Platform/CoreML/Mil/Parser.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace coreml::mil {

namespace {

std::string readFile(const std::filesystem::path& path) {
    foundation::RegularFile file(path);
    std::string text;
    if (!file.isOpen() || !file.readAll(text, ProgramModel::kMaxProgramBytes)) {
        throw MLModelError(MLModelError::Code::damaged, file.problem(), path);
    }
    return text;
}

// The weight files a function's literals name (`@model_path/...`), relative to the model folder;
// paths WeightStore refuses are left out, as the load fails on them.
void weightFilesOf(const Element& element, std::set<std::filesystem::path>& files) {
    static const std::string prefix = "@model_path/";
    if (element.kind == Element::Kind::blob && element.text.starts_with(prefix)) {
        files.insert(std::filesystem::path(element.text.substr(prefix.size())).lexically_normal());
    }
    for (const Element& item : element.items) weightFilesOf(item, files);
}

void weightFilesOf(const Binding& binding, std::set<std::filesystem::path>& files) {
    if (binding.literal) weightFilesOf(binding.literal->value, files);
    for (const Binding& item : binding.items) weightFilesOf(item, files);
}

// The weight files that the prepared weights of `function` come from, besides the program.
std::vector<std::filesystem::path> preparedWeightsSources(const Function& function) {
    std::set<std::filesystem::path> files;
    for (const Statement& statement : function.statements) {
        for (const auto& [argument, binding] : statement.inputs) weightFilesOf(binding, files);
        for (const auto& [key, literal] : statement.attributes) weightFilesOf(literal.value, files);
    }
    std::vector<std::filesystem::path> sources;
    for (const auto& file : files) {
        if (!file.is_absolute() && !file.empty() && *file.begin() != "..") sources.push_back(file);
    }
    return sources;
}

std::optional<MLMultiArrayDataType> arrayType(DType dtype) {
    switch (dtype) {
        case DType::fp16: return MLMultiArrayDataType::float16;
        case DType::fp32: return MLMultiArrayDataType::float32;
        case DType::fp64: return MLMultiArrayDataType::float64;
        case DType::int32:
        case DType::int16:
        case DType::uint16:
        case DType::int8:
        case DType::uint8:
        case DType::boolean: return MLMultiArrayDataType::int32;
        default: return std::nullopt;
    }
}

MLFeatureDescription describe(const CompiledFunction::Port& port, MLFeatureType type, const std::filesystem::path& file) {
    MLFeatureDescription d;
    d.name = port.name;
    d.type = type;
    auto dataType = arrayType(port.type.dtype);
    if (!dataType) {
        throw MLModelError(MLModelError::Code::unsupported,
                           file.string() + ": feature '" + port.name + "' has type " + port.type.text() +
                               ", which is not a multi-array type",
                           file);
    }
    MLMultiArrayConstraint c;
    c.dataType = type == MLFeatureType::state ? MLMultiArrayDataType::float32 : *dataType;
    c.shape = port.defaultShape;
    c.shapeConstraint = port.constraint;
    d.multiArrayConstraint = c;
    return d;
}

// A token or a string argument of the file can end up in an error message; a damaged file can make
// either megabytes long, so messages are cut.
template <typename Step>
auto withShortErrors(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const MLModelError& e) {
        constexpr std::size_t maxLength = 600;
        if (e.description().size() <= maxLength) throw;
        throw MLModelError(e.code(), foundation::JsonReading::cut(e.description(), maxLength), e.filePath());
    }
}

}  // namespace

std::unique_ptr<ProgramModel> ProgramModel::load(const std::filesystem::path& folder,
                                                 const std::optional<std::string>& functionName) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw MLModelError(MLModelError::Code::fileNotFound, "model folder " + folder.string() + " does not exist", folder);
    }
    const auto milFile = folder / "model.mil";
    if (!std::filesystem::exists(milFile, ec)) {
        if (std::filesystem::exists(folder / "model.espresso.net", ec)) {
            throw MLModelError(MLModelError::Code::unsupported,
                               folder.string() + " is a neural-network model; only ML programs (model.mil) are supported",
                               folder);
        }
        throw MLModelError(MLModelError::Code::damaged, folder.string() + " has no model.mil", milFile);
    }

    auto model = std::unique_ptr<ProgramModel>(new ProgramModel());
    // metadata.json is optional and only informative; a broken one does not stop the load.
    std::string defaultFunction;
    const auto metadataFile = folder / "metadata.json";
    if (std::filesystem::exists(metadataFile, ec)) {
        try {
            const auto json = foundation::JsonReading::readFile(metadataFile);
            const auto& entry = json.is_array() && !json.empty() ? json[0] : json;
            if (entry.contains("userDefinedMetadata") && entry["userDefinedMetadata"].is_object()) {
                for (const auto& [key, value] : entry["userDefinedMetadata"].items()) {
                    if (value.is_string()) {
                        model->description_.metadata[key] = value.get<std::string>();
                    }
                }
            }
            if (entry.contains("defaultFunctionName") && entry["defaultFunctionName"].is_string()) {
                defaultFunction = entry["defaultFunctionName"].get<std::string>();
            }
        } catch (const foundation::JsonReadingError&) {
        } catch (const nlohmann::json::exception&) {
        }
    }

    const std::string text = readFile(milFile);
    const Program program = withShortErrors([&] { return parseProgram(text, milFile); });

    for (const auto& f : program.functions) {
        model->description_.functionNames.push_back(f.name);
    }
    auto findFunction = [&](const std::string& name) -> const Function* {
        for (const auto& f : program.functions) {
            if (f.name == name) {
                return &f;
            }
        }
        return nullptr;
    };
    const Function* selected = nullptr;
    if (functionName) {
        selected = findFunction(*functionName);
        if (!selected) {
            throw MLModelError(MLModelError::Code::invalidInput,
                               milFile.string() + " has no function named '" + *functionName + "'", milFile);
        }
    } else {
        if (!defaultFunction.empty()) {
            selected = findFunction(defaultFunction);
        }
        if (!selected) {
            selected = findFunction("main");
        }
        if (!selected) {
            selected = &program.functions.front();
        }
    }
    model->description_.defaultFunctionName = defaultFunction.empty() ? (findFunction("main") ? "main" : program.functions.front().name)
                                                                      : defaultFunction;

    // The product path is the precision rule's for this model, by the weights its function
    // stores; building (which converts weights once) and every run follow it.
    std::int64_t storedWeights = 0;
    for (const Statement& statement : selected->statements) {
        if (statement.op != "const") continue;
        const Literal* value = statement.attribute("val");
        if (const Binding* bound = statement.input("val"); value == nullptr && bound && bound->kind == Binding::Kind::literal) {
            value = bound->literal.get();
        }
        if (value != nullptr && value->value.kind == Element::Kind::blob && value->type.isTensor()) {
            try {
                // Damaged shapes can claim counts near the type's limit: the sum saturates.
                const std::int64_t count = elementCount(value->type.shape);
                storedWeights = count > std::numeric_limits<std::int64_t>::max() - storedWeights
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : storedWeights + count;
            } catch (const std::exception&) {
                // An impossible shape fails with its own error when the function is built.
            }
        }
    }
    model->reducedPrecision_ = compute::reducedPrecisionForModel(storedWeights);
    const compute::ModelPrecisionScope precision(model->reducedPrecision_);
    WeightStore weights(folder);
    // Weights converted for the products are kept for the next load (in the user's cache folder
    // where the model's folder cannot be written).
    std::optional<compute::PreparedWeightsCache> cache;
    try {
        // Keyed by what this load reads: the program's text as parsed, and each weight file
        // through the descriptor its blobs are read from. Each weight file's header is checked as
        // it is opened, before the cache's key may read the file whole (its digest, on an image):
        // a file that is not one fails at once, not after every byte of it.
        std::vector<compute::PreparedWeightsCache::Source> sources{{"model.mil", -1, text}};
        for (const auto& source : preparedWeightsSources(*selected)) {
            sources.push_back({source, weights.file("@model_path/" + source.string(), milFile).descriptor(), {}});
        }
        cache.emplace(folder, sources, selected->name, foundation::FileLocations::caches() / "Murmly" / "PreparedWeights");
    } catch (const std::exception& e) {
        model->preparedWeights_.problem = e.what();  // the model loads without it
    }
    FunctionBuilder builder(*selected, milFile, weights, cache ? &*cache : nullptr);
    model->function_ = withShortErrors([&] { return builder.build(); });
    if (cache) {
        cache->finish();
        model->preparedWeights_ = cache->report();
    }

    auto& d = model->description_;
    for (const auto& port : model->function_.inputs) {
        d.inputDescriptionsByName[port.name] = describe(port, MLFeatureType::multiArray, milFile);
        d.inputNames.push_back(port.name);
    }
    for (const auto& port : model->function_.outputs) {
        d.outputDescriptionsByName[port.name] = describe(port, MLFeatureType::multiArray, milFile);
        d.outputNames.push_back(port.name);
    }
    for (const auto& port : model->function_.states) {
        d.stateDescriptionsByName[port.name] = describe(port, MLFeatureType::state, milFile);
        d.stateNames.push_back(port.name);
    }
    return model;
}

std::string ProgramModel::checkShape(const CompiledFunction::Port& port, const Shape& shape) {
    const auto& declared = port.type.shape;
    auto mismatch = [&] {
        return "input '" + port.name + "' has shape " + shapeText(shape) + ", the model expects " +
               shapeText(declared);
    };
    if (shape.size() != declared.size()) {
        return mismatch();
    }
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (declared[k] >= 0 && declared[k] != shape[k]) {
            return mismatch();
        }
    }
    const auto& c = port.constraint;
    if (c.type == MLMultiArrayShapeConstraintType::range && c.sizeRangeForDimension.size() == shape.size()) {
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const auto [lo, hi] = c.sizeRangeForDimension[k];
            if (shape[k] < lo || (hi >= 0 && shape[k] > hi)) {
                return "input '" + port.name + "' has shape " + shapeText(shape) + ": dimension " + std::to_string(k) +
                       " must be in " + std::to_string(lo) + "..." + (hi < 0 ? std::string("") : std::to_string(hi));
            }
        }
    } else if (c.type == MLMultiArrayShapeConstraintType::enumerated && !c.enumeratedShapes.empty()) {
        bool found = false;
        for (const auto& allowed : c.enumeratedShapes) {
            found = found || allowed == shape;
        }
        if (!found) {
            return "input '" + port.name + "' has shape " + shapeText(shape) + ", which is not one of the model's shapes";
        }
    }
    return {};
}

std::map<std::string, Tensor> ProgramModel::run(std::map<std::string, Tensor> inputs, StateStorage* states) const {
    const compute::ModelPrecisionScope precision(reducedPrecision_);
    const auto& f = function_;
    if (!f.states.empty() && !states) {
        throw MLModelError(MLModelError::Code::invalidInput, "this model is stateful: predict with a state from newState()");
    }
    std::vector<Tensor> slots(static_cast<std::size_t>(f.slotCount));
    for (const auto& port : f.inputs) {
        auto it = inputs.find(port.name);
        if (it == inputs.end()) {
            throw MLModelError(MLModelError::Code::invalidInput, "input '" + port.name + "' is missing");
        }
        slots[static_cast<std::size_t>(port.ref)] = std::move(it->second);
    }
    ExecutionContext context(slots, f.constants, states);
    for (const auto& step : f.steps) {
        try {
            StepFacts facts = step.facts;
            facts.lastUses = &step.releaseAfter;
            context.setStep(facts);
            step.operation->run(context);
            for (std::size_t k = 0; k < step.outputs.size(); ++k) {
                Tensor& value = slots[static_cast<std::size_t>(step.outputs[k])];
                if (!value.buffer && !value.isString()) {
                    throw OpFailure("produced no value for output " + std::to_string(k));
                }
                conformToDeclared(value, step.outputTypes[k]);
            }
        } catch (const MLModelError&) {
            throw;
        } catch (const std::exception& e) {
            throw MLModelError(MLModelError::Code::predictionFailed,
                               "operation '" + step.opType + "' ('" + step.name + "', line " + std::to_string(step.line) +
                                   ") failed: " + e.what());
        }
        for (ValueRef r : step.releaseAfter) {
            slots[static_cast<std::size_t>(r)] = Tensor();
        }
    }
    std::map<std::string, Tensor> outputs;
    for (const auto& port : f.outputs) {
        outputs[port.name] = context.get(port.ref);
    }
    return outputs;
}

std::shared_ptr<StateStorage> ProgramModel::newState() const {
    auto storage = std::make_shared<StateStorage>();
    for (const auto& port : function_.states) {
        storage->names.push_back(port.name);
        storage->buffers.push_back(Tensor::zeros(port.type.dtype, port.type.shape));
    }
    return storage;
}

}  // namespace coreml::mil

#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/Mil/Parallel.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/CoreML/Package/ModelCompiler.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace coreml {

namespace {

void useAllCores() {
    static std::once_flag once;
    // The interpreter's own pool spreads large products over the cores (see gemm); each
    // OpenBLAS call runs on the thread that makes it.
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

MLMultiArrayDataType arrayTypeOf(const mil::Tensor& t) {
    switch (t.dtype) {
        case mil::DType::fp16: return MLMultiArrayDataType::float16;
        case mil::DType::fp64: return MLMultiArrayDataType::float64;
        default: return t.isFloat() ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    }
}

void writeInto(const mil::Tensor& value, MLMultiArray& array) {
    if (value.isFloat()) {
        array.copyFrom(value.f());
    } else {
        array.copyFrom(value.i());
    }
}

}  // namespace

MLModel::MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration)
    : url_(contentsOf), configuration_(configuration) {
    useAllCores();
    const auto start = std::chrono::steady_clock::now();
    program_ = mil::ProgramModel::load(contentsOf, configuration.functionName);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ms);
    foundation::LogSink::write(foundation::LogSink::Type::info, "CoreML", "MLModel",
                               "Loaded " + contentsOf.filename().string() + " (function " + program_->function().name +
                                   ") in " + text + " ms; compute units " + toString(configuration.computeUnits) +
                                   " requested, running on the CPU");
}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration) {
    return std::make_shared<MLModel>(contentsOf, configuration);
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& at) { return package::ModelCompiler::compile(at); }

const MLModelDescription& MLModel::modelDescription() const { return program_->description(); }

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) {
    if (!program_->function().states.empty()) {
        throw MLModelError(MLModelError::Code::invalidInput,
                           "model " + url_.filename().string() + " is stateful: predict with a state from newState()");
    }
    auto state = std::make_shared<mil::StateStorage>();
    MLState none(state);
    return prediction(input, none, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) {
    const auto& function = program_->function();
    if (state.storage().buffers.size() != function.states.size()) {
        throw MLModelError(MLModelError::Code::invalidInput, "the state was not made by this model's newState()");
    }
    for (std::size_t k = 0; k < function.states.size(); ++k) {
        if (state.storage().names[k] != function.states[k].name ||
            state.storage().buffers[k].shape != function.states[k].type.shape) {
            throw MLModelError(MLModelError::Code::invalidInput, "the state was not made by this model's newState()");
        }
    }

    // Read every input into interpreter storage first: output backings may alias inputs.
    std::map<std::string, mil::Tensor> inputs;
    for (const auto& port : function.inputs) {
        const auto value = input.featureValue(port.name);
        if (!value) {
            throw MLModelError(MLModelError::Code::invalidInput, "input '" + port.name + "' is missing");
        }
        const auto& array = value->multiArrayValue();
        if (!array) {
            throw MLModelError(MLModelError::Code::invalidInput, "input '" + port.name + "' is not a multi-array");
        }
        const std::string problem = mil::ProgramModel::checkShape(port, array->shape());
        if (!problem.empty()) {
            throw MLModelError(MLModelError::Code::invalidInput, problem);
        }
        mil::Tensor t = mil::Tensor::make(port.type.dtype, array->shape());
        if (t.isFloat()) {
            array->copyTo(t.f());
        } else {
            array->copyTo(t.i());
        }
        inputs.emplace(port.name, std::move(t));
    }

    std::lock_guard lock(mutex_);
    auto outputs = program_->run(std::move(inputs), function.states.empty() ? nullptr : &state.storage());

    std::map<std::string, MLFeatureValue> results;
    for (const auto& port : function.outputs) {
        const mil::Tensor& value = outputs.at(port.name);
        auto backing = options.outputBackings.find(port.name);
        if (backing != options.outputBackings.end() && backing->second) {
            if (backing->second->shape() != value.shape) {
                throw MLModelError(MLModelError::Code::invalidInput,
                                   "the backing of output '" + port.name + "' has shape " +
                                       mil::shapeText(backing->second->shape()) + ", the output has " +
                                       mil::shapeText(value.shape));
            }
        }
    }
    for (const auto& port : function.outputs) {
        const mil::Tensor& value = outputs.at(port.name);
        std::shared_ptr<MLMultiArray> array;
        auto backing = options.outputBackings.find(port.name);
        if (backing != options.outputBackings.end() && backing->second) {
            array = backing->second;
        } else {
            array = std::make_shared<MLMultiArray>(value.shape, arrayTypeOf(value));
        }
        writeInto(value, *array);
        results.emplace(port.name, MLFeatureValue(array));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

std::shared_ptr<MLArrayBatchProvider> MLModel::predictions(const MLBatchProvider& inputs, const MLPredictionOptions& options) {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    for (std::int64_t k = 0; k < inputs.count(); ++k) {
        results.push_back(prediction(inputs.features(k), options));
    }
    return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

std::shared_ptr<MLState> MLModel::newState() const { return std::make_shared<MLState>(program_->newState()); }

}  // namespace coreml

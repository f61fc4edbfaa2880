#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/CoreML/Package/ModelCompiler.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace coreml {

namespace {

MLMultiArrayDataType arrayTypeOf(const mil::Tensor& t) {
    switch (t.dtype) {
        case mil::DType::fp16: return MLMultiArrayDataType::float16;
        case mil::DType::fp64: return MLMultiArrayDataType::float64;
        default: return t.isFloat() ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    }
}

std::int64_t elementBytes(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

/// The bytes an array's elements can touch, [first, last).
std::pair<const char*, const char*> byteRange(const MLMultiArray& array) {
    std::int64_t low = 0, high = 0;
    for (std::size_t k = 0; k < array.shape().size(); ++k) {
        const std::int64_t span = array.strides()[k] * (array.shape()[k] - 1);
        (span < 0 ? low : high) += span;
    }
    const std::int64_t size = elementBytes(array.dataType());
    const char* base = static_cast<const char*>(array.dataPointer());
    return {base + low * size, base + (high + 1) * size};
}

/// An input the interpreter can read where it lies: contiguous, in the storage the interpreter
/// computes in (float32 for floating inputs, int32 for integer ones).
bool borrowable(const MLMultiArray& array, bool asFloat) {
    if (array.count() == 0 || !array.dataPointer() || !array.isContiguous()) return false;
    return array.dataType() == (asFloat ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32);
}

void writeInto(const mil::Tensor& value, MLMultiArray& array) {
    if (value.isFloat()) {
        array.copyFrom(value.f());
    } else {
        array.copyFrom(value.i());
    }
}

// An array the output is about to be written over whole. It takes the interpreter's recycled
// storage, neither zeroed nor freshly mapped: a key-value cache output is megabytes per step, and
// faulting in new pages for it every step costs more than the step's arithmetic.
std::shared_ptr<MLMultiArray> unfilledArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
    const std::int64_t count = mil::elementCount(shape);
    const std::int64_t words = mil::checkedSum(mil::checkedProduct(count, elementBytes(type)), 3) / 4;
    auto buffer = mil::Buffer::allocate(std::max<std::int64_t>(1, words));
    void* data = buffer->data();
    return std::make_shared<MLMultiArray>(data, shape, type, MLMultiArray::contiguousStrides(shape),
                                          [keep = std::move(buffer)](void*) {});
}

}  // namespace

MLModel::MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration)
    : url_(contentsOf), configuration_(configuration) {
    const auto start = std::chrono::steady_clock::now();
    program_ = mil::ProgramModel::load(contentsOf, configuration.functionName);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ms);
    std::string cache;
    const auto& prepared = program_->preparedWeights();
    char megabytes[32];
    std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(prepared.bytes) / 1e6);
    if (prepared.outcome == compute::PreparedWeightsCache::Outcome::read) {
        cache = "; prepared weights read from " + prepared.file.string() + " (" + megabytes + ")";
    } else if (prepared.outcome == compute::PreparedWeightsCache::Outcome::writing) {
        cache = "; prepared weights being kept in " + prepared.file.string();
    }
    if (!prepared.problem.empty()) cache += "; prepared-weights cache: " + prepared.problem;
    foundation::LogSink::write(foundation::LogSink::Type::info, "CoreML", "MLModel",
                               "Loaded " + contentsOf.filename().string() + " (function " + program_->function().name +
                                   ") in " + text + " ms; compute units " + toString(configuration.computeUnits) +
                                   " requested, running on the CPU" + cache);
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

    // Inputs are read where they lie when they can be, except those sharing memory with an output
    // backing: all inputs are read before any backing is written, so those are copied first. An
    // input that is its output's backing exactly (a cache updated a row at a time) is lent to the
    // run instead: the update may then be made where it lies rather than copying the whole array
    // in and out.
    std::vector<std::pair<const char*, const char*>> backed;
    for (const auto& [name, backing] : options.outputBackings) {
        if (backing && backing->count() > 0) backed.push_back(byteRange(*backing));
    }
    auto overlaps = [](std::pair<const char*, const char*> a, std::pair<const char*, const char*> b) {
        return a.first < b.second && b.first < a.second;
    };
    auto overlappingBackings = [&](const MLMultiArray& array) {
        return std::count_if(backed.begin(), backed.end(), [&](const auto& r) { return overlaps(byteRange(array), r); });
    };
    std::vector<std::pair<const char*, const char*>> given;
    for (const auto& port : function.inputs) {
        const auto value = input.featureValue(port.name);
        const auto array = value ? value->multiArrayValue() : nullptr;
        if (array && array->count() > 0) given.push_back(byteRange(*array));
    }
    // Lent only when no other input shares its memory, which the update would change under it.
    auto isOwnBacking = [&](const MLMultiArray& array) {
        const auto range = byteRange(array);
        if (std::count_if(given.begin(), given.end(), [&](const auto& r) { return overlaps(range, r); }) != 1) return false;
        for (const auto& output : function.outputs) {
            const auto backing = options.outputBackings.find(output.name);
            if (backing == options.outputBackings.end() || !backing->second) continue;
            const MLMultiArray& b = *backing->second;
            if (b.dataPointer() == array.dataPointer() && b.shape() == array.shape() && b.dataType() == array.dataType() &&
                b.isContiguous()) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::pair<const char*, const char*>> lent;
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
        const auto overlapping = borrowable(*array, mil::storedAsFloat(port.type.dtype)) ? overlappingBackings(*array) : -1;
        if (overlapping == 0 || (overlapping == 1 && isOwnBacking(*array))) {
            mil::Tensor t;
            t.dtype = port.type.dtype;
            t.shape = array->shape();
            if (overlapping == 0) {
                t.buffer = mil::Buffer::view(array->dataPointer(), array->count(), array);
            } else {
                t.buffer = mil::Buffer::lentView(array->dataPointer(), array->count(), array);
                lent.push_back(byteRange(*array));
            }
            inputs.emplace(port.name, std::move(t));
            continue;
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
    // An output left in a lent input's memory stays there only when that memory is its own
    // backing; any other is copied out before the backings are written over.
    auto inLentMemory = [&](const mil::Tensor& value) {
        if (!value.buffer || lent.empty()) return false;
        const char* data = static_cast<const char*>(value.buffer->data());
        const std::pair<const char*, const char*> range{data, data + value.buffer->count() * 4};
        return std::any_of(lent.begin(), lent.end(), [&](const auto& r) { return overlaps(range, r); });
    };
    auto isWrittenInPlace = [](const mil::Tensor& value, const MLMultiArray& backing) {
        const bool storage = backing.dataType() == (value.isFloat() ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32);
        return storage && value.buffer && value.buffer->data() == backing.dataPointer() && value.count() == backing.count();
    };
    for (const auto& port : function.outputs) {
        mil::Tensor& value = outputs.at(port.name);
        auto backing = options.outputBackings.find(port.name);
        const bool backed = backing != options.outputBackings.end() && backing->second;
        if (inLentMemory(value) && !(backed && isWrittenInPlace(value, *backing->second))) value = value.clone();
    }
    for (const auto& port : function.outputs) {
        const mil::Tensor& value = outputs.at(port.name);
        std::shared_ptr<MLMultiArray> array;
        auto backing = options.outputBackings.find(port.name);
        if (backing != options.outputBackings.end() && backing->second) {
            array = backing->second;
            if (isWrittenInPlace(value, *array)) {
                results.emplace(port.name, MLFeatureValue(array));
                continue;
            }
        } else if (value.buffer && value.buffer->owned() && value.buffer.use_count() == 1 &&
                   (arrayTypeOf(value) == MLMultiArrayDataType::float32 || arrayTypeOf(value) == MLMultiArrayDataType::int32)) {
            // Storage nothing else holds (no state, input or other output) becomes the array as it is.
            results.emplace(port.name, MLFeatureValue(std::make_shared<MLMultiArray>(
                                           value.buffer->data(), value.shape, arrayTypeOf(value),
                                           MLMultiArray::contiguousStrides(value.shape), [keep = value.buffer](void*) {})));
            continue;
        } else {
            array = unfilledArray(value.shape, arrayTypeOf(value));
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

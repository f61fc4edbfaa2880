#pragma once

#include "Platform/CoreML/MLArrayBatchProvider.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/CoreML/MLState.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace coreml {

namespace mil {
class ProgramModel;
}

/// A compiled ML-program model (`X.mlmodelc` folder: model.mil, weights/*.bin, optional
/// metadata.json), loaded and run on the CPU.
///
/// Loading parses the whole program, maps and checks every weight blob, resolves every
/// operation and fails with MLModelError: `fileNotFound` (no folder), `damaged` (a folder without model.mil,
/// malformed text, a bad weight blob, undefined names), `unsupported` (an unknown operation,
/// nested blocks, another model kind). Predictions compute in float32 and round each output to
/// its declared type; inputs are read through their strides and converted from any data type.
/// One prediction runs at a time per model (calls are serialised); each uses every core.
class MLModel {
public:
    /// Loads `contentsOf` (the .mlmodelc folder) with `configuration` (compute units are
    /// recorded and logged; `functionName` selects the function of a multi-function model).
    explicit MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration = {});
    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                         const MLModelConfiguration& configuration = {});

    /// Compiles a model package (.mlpackage holding an ML program) into a compiled folder, or
    /// checks a compiled folder and copies it. Returns the compiled folder, in a new private
    /// temporary folder that the caller moves where it belongs and removes; blocks for the whole
    /// work. Its weight files may be second names (hard links) of the input's: read them, never
    /// write into them. Fails with MLModelError (`unsupported` for other model kinds, naming the
    /// kind).
    static std::filesystem::path compileModel(const std::filesystem::path& at);

    const MLModelDescription& modelDescription() const;
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& url() const { return url_; }

    /// Runs the model. Every declared input must be present as a multi-array of its declared
    /// rank, with fixed extents equal and flexible ones inside their range (else
    /// MLModelError::invalidInput); other features are ignored. Outputs named in
    /// `options.outputBackings` are written into those arrays, which are returned as the values.
    /// An input that is exactly an output's backing (a cache updated a row at a time) may be
    /// updated where it lies while the model runs: after a failed prediction it holds no
    /// defined values.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {});
    /// Runs a stateful model with `state` (from newState()): its buffers are read and updated.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {});
    /// One prediction per provider, in order; the first failure is thrown.
    std::shared_ptr<MLArrayBatchProvider> predictions(const MLBatchProvider& inputs,
                                                      const MLPredictionOptions& options = {});

    /// A new zero-filled state for this model's state parameters (empty if it has none).
    std::shared_ptr<MLState> newState() const;

private:
    std::filesystem::path url_;
    MLModelConfiguration configuration_;
    std::unique_ptr<mil::ProgramModel> program_;
    std::mutex mutex_;
};

}  // namespace coreml

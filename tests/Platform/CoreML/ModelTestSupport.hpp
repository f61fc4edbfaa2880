#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace coreml::testing {

/// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::shared_ptr<MLMultiArray> arrayFromJson(const nlohmann::json& entry);
std::shared_ptr<MLMultiArray> floatArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values);
std::vector<double> valuesOf(const MLMultiArray& array);
/// Uniform values in [-scale, scale] rounded to half floats, as a model's weight file stores them.
std::vector<float> randomHalves(std::size_t count, float scale, std::mt19937& random);

/// A model whose prepared weights are large enough to be cached (23 MB as BF16, 12 MB as int8),
/// written into `folder`: x [1, 40, 1024] through three linears q, k and v (joined at load) and
/// through 1024 -> 4096, relu, 4096 -> 1024 (y); fp16 weights drawn from `seed`. Its input, from a
/// fixed seed, is cacheableModelInput().
std::filesystem::path writeCacheableModel(const std::filesystem::path& folder, unsigned seed);
std::vector<float> cacheableModelInput();
inline const std::vector<std::int64_t> kCacheableModelInputShape{1, 40, 1024};

/// Runs the steps of a fixture's reference file (NAME.json: inputs, expected outputs,
/// tolerances, whether the steps share one state) on `model` and expects every output.
void expectFixtureOutputs(MLModel& model, const std::filesystem::path& referenceFile);

}  // namespace coreml::testing

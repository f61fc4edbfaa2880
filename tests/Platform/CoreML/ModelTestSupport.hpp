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

/// Runs the steps of a fixture's reference file (NAME.json: inputs, expected outputs,
/// tolerances, whether the steps share one state) on `model` and expects every output.
void expectFixtureOutputs(MLModel& model, const std::filesystem::path& referenceFile);

}  // namespace coreml::testing

#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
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

/// Writes NAME.mlmodelc with model.mil = `mil` and, when given, weights/weight.bin = `weights`.
std::filesystem::path writeModel(const std::filesystem::path& folder, const std::string& name, const std::string& mil,
                                 const std::vector<std::uint8_t>& weights = {});

/// Builds blob storage files (version 2) with 64-byte records, like the compiler writes them.
class BlobWriter {
public:
    /// Appends a blob; returns the offset of its metadata record.
    std::uint64_t add(std::uint32_t typeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits = 0);
    std::uint64_t addFloats(const std::vector<float>& values);
    std::vector<std::uint8_t> bytes() const;

private:
    std::vector<std::uint8_t> blobs_;
    std::uint32_t count_ = 0;
};

std::shared_ptr<MLMultiArray> arrayFromJson(const nlohmann::json& entry);
std::shared_ptr<MLMultiArray> floatArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values);
std::vector<double> valuesOf(const MLMultiArray& array);

/// Runs the steps of a fixture's reference file (NAME.json: inputs, expected outputs,
/// tolerances, whether the steps share one state) on `model` and expects every output.
void expectFixtureOutputs(MLModel& model, const std::filesystem::path& referenceFile);

}  // namespace coreml::testing

// Runs a Core ML model once on the CPU and prints its description and outputs as JSON.
//
//   coreml-run MODEL.mlmodelc|MODEL.mlpackage INPUTS.json [--function NAME]
//
// A package is compiled first, into a temporary folder that is removed afterwards.
// INPUTS.json: {"x": {"shape": [1, 10], "dataType": "float32", "values": [...]}, ...}
// (dataType float16, float32, float64 or int32; values flat in row-major order).
// Output: {"inputs": [{"name", "shape", "dataType"}...],
//          "outputs": {"y": {"shape": [...], "dataType": "...", "values": [...]}}}
// Prepared weights the load keeps (a large model's) are written before the tool ends.
// A model that fails to load or predict exits with status 1 and the error on standard error;
// bad arguments or an unreadable input file exit with status 2.

#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Package/ModelPackage.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

std::string typeName(coreml::MLMultiArrayDataType type) {
    switch (type) {
        case coreml::MLMultiArrayDataType::float16: return "float16";
        case coreml::MLMultiArrayDataType::float32: return "float32";
        case coreml::MLMultiArrayDataType::float64: return "float64";
        case coreml::MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<coreml::MLMultiArrayDataType> typeFromName(const std::string& name) {
    if (name == "float16") return coreml::MLMultiArrayDataType::float16;
    if (name == "float32") return coreml::MLMultiArrayDataType::float32;
    if (name == "float64") return coreml::MLMultiArrayDataType::float64;
    if (name == "int32") return coreml::MLMultiArrayDataType::int32;
    return std::nullopt;
}

int usage() {
    std::cerr << "usage: coreml-run MODEL.mlmodelc|MODEL.mlpackage INPUTS.json [--function NAME]\n";
    return 2;
}

std::shared_ptr<coreml::MLMultiArray> arrayFromJson(const std::string& name, const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("shape") || !entry.contains("values")) {
        throw std::invalid_argument("input '" + name + "' needs \"shape\" and \"values\"");
    }
    const auto shape = entry.at("shape").get<std::vector<std::int64_t>>();
    const std::string typeText = entry.value("dataType", std::string("float32"));
    const auto type = typeFromName(typeText);
    if (!type) {
        throw std::invalid_argument("input '" + name + "' has unknown dataType '" + typeText + "'");
    }
    auto array = std::make_shared<coreml::MLMultiArray>(shape, *type);
    const auto& values = entry.at("values");
    if (!values.is_array() || static_cast<std::int64_t>(values.size()) != array->count()) {
        throw std::invalid_argument("input '" + name + "' has " + std::to_string(values.size()) + " values, its shape needs " +
                                    std::to_string(array->count()));
    }
    for (std::int64_t k = 0; k < array->count(); ++k) {
        array->setValue(k, values[static_cast<std::size_t>(k)].get<double>());
    }
    return array;
}

/// Removes the temporary folder of a compiled package when the run ends.
struct CompiledCopy {
    std::filesystem::path folder;
    ~CompiledCopy() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder.parent_path(), ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> function;
    std::vector<std::string> positional;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--function") {
            if (k + 1 >= argc) return usage();
            function = argv[++k];
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage();

    std::map<std::string, coreml::MLFeatureValue> features;
    try {
        // The caller's own file, which may hold a large tensor: only the nesting is bounded.
        const auto json = foundation::JsonReading::readFile(positional[1], {std::size_t{1} << 32, 64});
        if (!json.is_object()) throw std::invalid_argument("the input file must hold a JSON object");
        for (const auto& [name, entry] : json.items()) {
            features.emplace(name, coreml::MLFeatureValue(arrayFromJson(name, entry)));
        }
    } catch (const foundation::JsonReadingError& e) {
        std::cerr << "coreml-run: " << e.what() << "\n";  // names the file
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "coreml-run: " << positional[1] << ": " << e.what() << "\n";
        return 2;
    }

    CompiledCopy compiled;
    try {
        std::filesystem::path modelPath = positional[0];
        if (coreml::package::ModelPackage::isPackage(modelPath)) {
            compiled.folder = coreml::MLModel::compileModel(modelPath);
            modelPath = compiled.folder;
        }
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        configuration.functionName = function;
        coreml::MLModel model(modelPath, configuration);
        const auto& description = model.modelDescription();

        nlohmann::json out;
        out["inputs"] = nlohmann::json::array();
        for (const auto& name : description.inputNames) {
            const auto& d = description.inputDescriptionsByName.at(name);
            out["inputs"].push_back({{"name", name},
                                     {"shape", d.multiArrayConstraint->shape},
                                     {"dataType", typeName(d.multiArrayConstraint->dataType)}});
        }
        coreml::MLDictionaryFeatureProvider provider(features);
        std::shared_ptr<coreml::MLFeatureProvider> result;
        if (description.stateNames.empty()) {
            result = model.prediction(provider);
        } else {
            auto state = model.newState();
            result = model.prediction(provider, *state);
        }
        out["outputs"] = nlohmann::json::object();
        for (const auto& name : description.outputNames) {
            const auto array = result->featureValue(name)->multiArrayValue();
            nlohmann::json values = nlohmann::json::array();
            for (std::int64_t k = 0; k < array->count(); ++k) {
                if (array->dataType() == coreml::MLMultiArrayDataType::int32) {
                    values.push_back(static_cast<std::int64_t>((*array)[k]));
                } else {
                    values.push_back((*array)[k]);
                }
            }
            out["outputs"][name] = {{"shape", array->shape()}, {"dataType", typeName(array->dataType())}, {"values", values}};
        }
        std::cout << out.dump() << "\n";
        // A process that ends gives up a file of prepared weights still being written: this tool
        // runs once and ends, so it completes the file for the next run to read.
        std::cout.flush();
        compute::PreparedWeightsCache::waitForWrites();
    } catch (const coreml::MLModelError& e) {
        std::cerr << "coreml-run: " << coreml::MLModelError::codeName(e.code()) << ": " << e.description() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "coreml-run: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

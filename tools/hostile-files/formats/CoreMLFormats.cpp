// Compiled Core ML models and model packages.

#include "../Format.hpp"

#include "Platform/CoreML/MLModel.hpp"

#include <system_error>

namespace hostilefiles {
namespace {

const FormatRegistration registration("coreml", [](std::vector<Format>& formats, const Seeds& seeds) {
    for (const char* model : {"shape_ops", "stateful_cache", "constexpr_weights", "attention_block", "lstm_step"}) {
        Format format{std::string("coreml-") + model, seeds.fixtures / "coreml" / (std::string(model) + ".mlmodelc"),
                      {"model.mil", "weights/weight.bin"}, true, [](const std::filesystem::path& folder) {
                          coreml::MLModel loaded(folder);
                          (void)loaded.modelDescription();
                      }};
        format.baseSeconds = 5;
        formats.push_back(format);
    }
    // A package is compiled first: its manifest, the protocol-buffer program and its weights.
    for (const char* model : {"shape_ops", "constexpr_weights", "two_functions"}) {
        Format format{std::string("package-") + model, seeds.fixtures / "coreml" / (std::string(model) + ".mlpackage"),
                      {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel", "Data/com.apple.CoreML/weights/weight.bin"}, false,
                      [](const std::filesystem::path& folder) {
                          const auto compiled = coreml::MLModel::compileModel(folder);
                          struct Removal {
                              std::filesystem::path folder;
                              ~Removal() {
                                  std::error_code ignored;
                                  std::filesystem::remove_all(folder.parent_path(), ignored);
                              }
                          } removal{compiled};
                          coreml::MLModel loaded(compiled);
                          (void)loaded.modelDescription();
                      }};
        format.baseSeconds = 5;
        formats.push_back(format);
    }
});

}  // namespace
}  // namespace hostilefiles

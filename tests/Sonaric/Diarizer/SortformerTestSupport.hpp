#pragma once

// Helpers of the Sortformer tests: the fixture models and reference of
// tools/sortformer-fixtures/generate.py and the recording they were made for.

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerModels.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonaric::sortformertest {

inline std::filesystem::path fixtureFolder() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "sortformer"; }

inline const nlohmann::json& reference() {
    static const nlohmann::json json = [] {
        std::ifstream in(fixtureFolder() / "reference.json");
        return nlohmann::json::parse(in);
    }();
    return json;
}

/// The recording, played `times` times in a row.
inline std::vector<float> recording(int times = 1) {
    static const std::vector<float> once =
        AudioConverter().resampleAudioFile(std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "diarizer" / "three_voices.flac");
    std::vector<float> samples;
    for (int k = 0; k < times; ++k) samples.insert(samples.end(), once.begin(), once.end());
    return samples;
}

struct Preset {
    const char* name;
    SortformerConfig config;
};

inline std::vector<Preset> presets() {
    return {{"SortformerV2", SortformerConfig::defaults()},
            {"SortformerNvidiaLowV2", SortformerConfig::nvidiaLowLatency()},
            {"SortformerNvidiaHighV2", SortformerConfig::nvidiaHighLatency()}};
}

inline SortformerModels fixtureModels(const std::string& name, const SortformerConfig& config,
                                      const std::filesystem::path& folder = fixtureFolder()) {
    return SortformerModels(config, coreml::MLModel::load(folder / (name + ".mlmodelc")), 0.0);
}

/// One number per embedding row: its dot product with cos(0.37 d + 0.1).
inline std::vector<double> signatures(const std::vector<float>& rows, int count) {
    std::vector<double> out;
    for (int r = 0; r < count; ++r) {
        double sum = 0;
        for (int d = 0; d < SortformerConfig::preEncoderDims; ++d)
            sum += static_cast<double>(rows[static_cast<std::size_t>(r * SortformerConfig::preEncoderDims + d)]) *
                   static_cast<double>(static_cast<float>(std::cos(0.37 * d + 0.1)));
        out.push_back(sum);
    }
    return out;
}

}  // namespace sonaric::sortformertest

#pragma once

// Helpers of the diarizer tests: the fixture models and recording of tools/diarizer-fixtures,
// and tiny stand-in models written on the spot whose outputs the tests dictate.

#include "Platform/CoreML/MLModel.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace sonaric::diarizertest {

inline std::filesystem::path fixtureFolder() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "diarizer"; }

inline const nlohmann::json& reference() {
    static const nlohmann::json json = [] {
        std::ifstream in(fixtureFolder() / "reference.json");
        return nlohmann::json::parse(in);
    }();
    return json;
}

inline std::string hexFloat(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
    return text;
}

inline std::string inlineTensor(const std::vector<long>& shape, const std::vector<float>& values) {
    std::string dims;
    for (std::size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
    std::string text = "tensor<fp32, [" + dims + "]>([";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + hexFloat(values[k]);
    return text + "])";
}

inline std::string program(const std::string& params, const std::string& body, const std::string& outputs) {
    return "program(1.0)\n{\n    func main<ios17>(" + params + ") {\n" + body + "        } -> (" + outputs + ");\n}\n";
}

/// Per-frame powerset scores (589 x 7) where frame f's best class is classes[f].
inline std::vector<float> scoresFor(const std::vector<int>& classes) {
    std::vector<float> scores(classes.size() * 7, 0.0f);
    for (std::size_t f = 0; f < classes.size(); ++f) scores[f * 7 + static_cast<std::size_t>(classes[f])] = 1.0f;
    return scores;
}

/// A segmentation model that ignores its audio and always answers `scores` (589 x 7).
inline std::string constantSegmentation(const std::vector<float>& scores, const std::string& outputName = "segments") {
    return program("tensor<fp32, [1, 1, 160000]> audio",
                   "            tensor<fp32, [1, 1, 1]> s = reduce_sum(x = audio, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))[name = string(\"s\")];\n"
                   "            tensor<fp32, [1, 1, 1]> z = mul(x = s, y = fp32(0x0p+0))[name = string(\"z\")];\n"
                   "            tensor<fp32, [1, 589, 7]> c = const()[name = string(\"c\"), val = " + inlineTensor({1, 589, 7}, scores) + "];\n"
                   "            tensor<fp32, [1, 589, 7]> " + outputName + " = add(x = c, y = z)[name = string(\"" + outputName + "\")];\n",
                   outputName);
}

/// Scores are the audio's first 4123 samples; "tail" is audio[79995 ..< 80005].
inline std::string echoSegmentation() {
    return program("tensor<fp32, [1, 1, 160000]> audio",
                   "            tensor<fp32, [1, 1, 4123]> head = slice_by_index(x = audio, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 4123]))[name = string(\"head\")];\n"
                   "            tensor<fp32, [1, 589, 7]> segments = reshape(x = head, shape = tensor<int32, [3]>([1, 589, 7]))[name = string(\"segments\")];\n"
                   "            tensor<fp32, [1, 1, 10]> tail = slice_by_index(x = audio, begin = tensor<int32, [3]>([0, 0, 79995]), end = tensor<int32, [3]>([1, 1, 80005]))[name = string(\"tail\")];\n",
                   "segments, tail");
}

/// An embedding model with mask frames `frames` whose "embedding" [3, 256] is `source`
/// ("mask" or "waveform") from column `from` on.
inline std::string echoEmbedding(int frames, const std::string& source, int from, const std::string& outputName = "embedding") {
    return program("tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, " + std::to_string(frames) + "]> mask",
                   "            tensor<fp32, [3, 256]> " + outputName + " = slice_by_index(x = " + source +
                       ", begin = tensor<int32, [2]>([0, " + std::to_string(from) + "]), end = tensor<int32, [2]>([3, " +
                       std::to_string(from + 256) + "]))[name = string(\"" + outputName + "\")];\n",
                   outputName);
}

/// An embedding model that answers `embedding` (256 values) for every input.
inline std::string constantEmbedding(const std::vector<float>& embedding) {
    std::vector<float> rows;
    for (int r = 0; r < 3; ++r) rows.insert(rows.end(), embedding.begin(), embedding.end());
    return program("tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask",
                   "            tensor<fp32, [3, 1]> s = reduce_sum(x = mask, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))[name = string(\"s\")];\n"
                   "            tensor<fp32, [3, 1]> z = mul(x = s, y = fp32(0x0p+0))[name = string(\"z\")];\n"
                   "            tensor<fp32, [3, 256]> c = const()[name = string(\"c\"), val = " + inlineTensor({3, 256}, rows) + "];\n"
                   "            tensor<fp32, [3, 256]> embedding = add(x = c, y = z)[name = string(\"embedding\")];\n",
                   "embedding");
}

/// Writes and loads a model folder `name`.mlmodelc in `folder`.
inline std::shared_ptr<coreml::MLModel> loadProgram(const std::filesystem::path& folder, const std::string& name,
                                                    const std::string& mil) {
    test::writeModel(folder, name + ".mlmodelc", mil);
    return coreml::MLModel::load(folder / (name + ".mlmodelc"));
}

}  // namespace sonaric::diarizertest

#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace modelwriter {

/// The files of a compiled model folder (NAME.mlmodelc) by path inside it: the program text
/// model.mil, coremldata.bin (a stand-in: the interpreter reads the program text only, the model
/// store only checks the file is there) and, when given, the weight file weights/weight.bin.
inline std::map<std::string, std::string> modelFolderFiles(const std::string& mil,
                                                           const std::vector<std::uint8_t>& weights = {}) {
    std::map<std::string, std::string> files{{"model.mil", mil}, {"coremldata.bin", std::string("\x01\x02\x03\x04", 4)}};
    if (!weights.empty()) {
        files.emplace("weights/weight.bin", std::string(weights.begin(), weights.end()));
    }
    return files;
}

/// Writes those files into `modelFolder` (created with its parents); returns the folder.
inline std::filesystem::path writeModelFolder(const std::filesystem::path& modelFolder, const std::string& mil,
                                              const std::vector<std::uint8_t>& weights = {}) {
    for (const auto& [path, content] : modelFolderFiles(mil, weights)) {
        const auto file = modelFolder / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    return modelFolder;
}

}  // namespace modelwriter

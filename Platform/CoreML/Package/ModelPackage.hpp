#pragma once

#include <filesystem>

namespace coreml::package {

/// A `.mlpackage` folder: Manifest.json names the item that holds the model file;
/// weight files sit in the model file's own folder, under weights/.
class ModelPackage {
public:
    /// Reads and checks the manifest (format version 1.0.0 or older, the root item present,
    /// item paths relative and inside Data/, the model file present). Throws
    /// MLModelError: `fileNotFound` without the folder, `damaged` for a bad manifest,
    /// `unsupported` for a newer package format.
    explicit ModelPackage(const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }
    /// Data/<root item path>: the protocol-buffer model file.
    const std::filesystem::path& modelFile() const { return modelFile_; }
    /// The folder `@model_path` stands for in weight references: the model file's folder.
    std::filesystem::path modelPath() const { return modelFile_.parent_path(); }

    /// True when `folder` is meant as a package: named .mlpackage, or holding Manifest.json.
    static bool isPackage(const std::filesystem::path& folder);

private:
    std::filesystem::path folder_;
    std::filesystem::path modelFile_;
};

}  // namespace coreml::package

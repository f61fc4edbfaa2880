#pragma once

#include <filesystem>

namespace coreml::package {

/// A `.mlpackage` folder: Manifest.json names the item that holds the model specification;
/// weight files sit in the specification's own folder, under weights/.
class ModelPackage {
public:
    /// Reads and checks the manifest (format version 1.0.0 or older, the root item present,
    /// item paths relative and inside Data/, the specification file present). Throws
    /// MLModelError: `fileNotFound` without the folder, `damaged` for a bad manifest,
    /// `unsupported` for a newer package format.
    explicit ModelPackage(const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }
    /// Data/<root item path>: the protocol-buffer model specification.
    const std::filesystem::path& specificationFile() const { return specificationFile_; }
    /// The folder `@model_path` stands for in weight references: the specification's folder.
    std::filesystem::path modelPath() const { return specificationFile_.parent_path(); }

    /// True when `folder` is meant as a package: named .mlpackage, or holding Manifest.json.
    static bool isPackage(const std::filesystem::path& folder);

private:
    std::filesystem::path folder_;
    std::filesystem::path specificationFile_;
};

}  // namespace coreml::package

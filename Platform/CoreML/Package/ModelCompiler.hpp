#pragma once

#include <filesystem>

namespace coreml::package {

/// Turns a model into a compiled folder (.mlmodelc) that MLModel loads.
///
/// A package (.mlpackage: a folder with Manifest.json) holding an ML program is compiled: its
/// model file becomes model.mil and metadata.json, and every weight file the program refers
/// to is checked blob by blob and then linked into the compiled folder (a second name for the
/// same file, when both folders are on one file system) or else copied once. A compiled folder is
/// loaded once to check it and placed the same way, file by file. Anything else fails with MLModelError (see ModelProtoReader and
/// ProgramTranslator for what is refused).
class ModelCompiler {
public:
    /// Compiles `model` into a new private temporary folder and returns the compiled folder's
    /// path there (named after the model, ending in .mlmodelc). The caller owns the result:
    /// move or copy it where it belongs and remove it. Nothing is left behind on failure.
    static std::filesystem::path compile(const std::filesystem::path& model);

    /// Compiles the package at `package` into `destination`, which must not exist yet.
    static void compilePackage(const std::filesystem::path& package, const std::filesystem::path& destination);
};

}  // namespace coreml::package

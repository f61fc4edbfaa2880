#include "Platform/CoreML/Package/ModelCompiler.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/CoreML/Package/ModelPackage.hpp"
#include "Platform/CoreML/Package/ProgramTranslator.hpp"
#include "Platform/CoreML/Package/SpecificationReader.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

namespace coreml::package {

namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw MLModelError(MLModelError::Code::damaged, "cannot write " + path.string(), path);
    }
}

/// A fresh folder only we can use (mode 0700) under the system's temporary folder.
std::filesystem::path makePrivateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmly-compiled-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::filesystem::filesystem_error("cannot create a temporary folder", std::filesystem::path(pattern),
                                                std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

void log(const std::string& message) {
    foundation::LogSink::write(foundation::LogSink::Type::info, "CoreML", "ModelCompiler", message);
}

std::string millisecondsSince(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return text;
}

}  // namespace

void ModelCompiler::compilePackage(const std::filesystem::path& packageFolder, const std::filesystem::path& destination) {
    const auto start = std::chrono::steady_clock::now();
    const ModelPackage package(packageFolder);
    const spec::Model model = SpecificationReader::readFile(package.specificationFile());
    const auto program = ProgramTranslator::translate(model, package.specificationFile());

    // Every blob is checked against its file before anything is copied; each file is copied once.
    std::map<std::filesystem::path, std::shared_ptr<mil::WeightFile>> files;
    for (const auto& blob : program.blobs) {
        auto& file = files[blob.file];
        if (!file) {
            file = mil::WeightFile::open(package.modelPath() / blob.file);
        }
        try {
            file->check(blob.offset, blob.dtype, blob.shape);
        } catch (const MLModelError& e) {
            throw MLModelError(e.code(), blob.where + ": " + e.description(), e.filePath());
        }
    }

    std::filesystem::create_directory(destination);
    writeText(destination / "model.mil", program.programText);
    writeText(destination / "metadata.json", program.metadataJson);
    // The compiler's binary description: our loader does not need it, but model stores look for it.
    writeText(destination / "coremldata.bin", "");
    std::filesystem::create_directories(destination / "weights");
    for (const auto& [relative, file] : files) {
        std::filesystem::create_directories((destination / relative).parent_path());
        std::filesystem::copy_file(file->path(), destination / relative);
    }
    log("Compiled " + packageFolder.filename().string() + " (" + std::to_string(program.blobs.size()) + " weight blobs in " +
        std::to_string(files.size()) + " files) in " + millisecondsSince(start) + " ms");
}

std::filesystem::path ModelCompiler::compile(const std::filesystem::path& model) {
    std::error_code ec;
    if (!std::filesystem::is_directory(model, ec)) {
        throw MLModelError(MLModelError::Code::fileNotFound, "model " + model.string() + " does not exist", model);
    }
    const bool isPackage = ModelPackage::isPackage(model);
    if (!isPackage) {
        // A compiled folder: it must load (this checks the program and every weight blob).
        mil::ProgramModel::load(model, std::nullopt);
    }
    const auto folder = makePrivateFolder();
    std::filesystem::path name = model.lexically_normal();
    if (!name.has_filename()) {
        name = name.parent_path();
    }
    const auto destination = folder / (name.stem().string() + ".mlmodelc");
    try {
        if (isPackage) {
            compilePackage(model, destination);
        } else {
            std::filesystem::copy(model, destination, std::filesystem::copy_options::recursive);
        }
    } catch (...) {
        std::filesystem::remove_all(folder, ec);
        throw;
    }
    return destination;
}

}  // namespace coreml::package

#include "Platform/CoreML/Package/ModelCompiler.hpp"

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/CoreML/Package/ModelPackage.hpp"
#include "Platform/CoreML/Package/ProgramTranslator.hpp"
#include "Platform/CoreML/Package/ModelProtoReader.hpp"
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

/// Places `source` at `target` without copying its bytes when both are on one file system (a
/// second name for the same read-only weights); copies it otherwise. Returns whether it copied.
bool linkOrCopy(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_hard_link(source, target, ec);
    if (!ec) {
        return false;
    }
    std::filesystem::copy_file(source, target);
    return true;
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
    const pb::Model model = ModelProtoReader::readFile(package.modelFile());
    const auto program = ProgramTranslator::translate(model, package.modelFile());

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
    int copied = 0;
    for (const auto& [relative, file] : files) {
        std::filesystem::create_directories((destination / relative).parent_path());
        copied += linkOrCopy(file->path(), destination / relative) ? 1 : 0;
    }
    log("Compiled " + packageFolder.filename().string() + " (" + std::to_string(program.blobs.size()) + " weight blobs in " +
        std::to_string(files.size()) + " files, " + std::to_string(copied) + " copied, the others linked) in " +
        millisecondsSince(start) + " ms");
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
            std::filesystem::create_directory(destination);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(model)) {
                const auto target = destination / std::filesystem::relative(entry.path(), model);
                if (entry.is_directory()) {
                    std::filesystem::create_directories(target);
                } else if (entry.is_regular_file()) {
                    linkOrCopy(entry.path(), target);
                }
            }
        }
    } catch (...) {
        std::filesystem::remove_all(folder, ec);
        throw;
    }
    return destination;
}

}  // namespace coreml::package

#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/LanguageModel/SafeTensor.hpp"

namespace languagemodel {

/// A safetensors file mapped into memory read-only. Every header entry is checked when the file
/// opens: a known type, a shape whose size matches its byte range, a range inside the data
/// buffer and no two ranges overlapping. Tensors stay valid while the object lives.
class SafeTensorsFile {
public:
    /// Throws LanguageModelError (fileNotFound, invalidFile).
    explicit SafeTensorsFile(const std::filesystem::path& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, SafeTensor>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    std::filesystem::path path_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::map<std::string, SafeTensor> tensors_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace languagemodel

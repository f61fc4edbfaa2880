#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace coreml {

enum class MLModelErrorCode {
    /// The model folder, or a file it needs, does not exist.
    fileNotFound,
    /// A model file is not valid: unreadable, malformed text, a weight blob that does not
    /// match its declaration, a reference to an undefined name.
    damaged,
    /// The file is valid but uses something this interpreter does not implement (an unknown
    /// operation, nested blocks, a non-program model kind).
    unsupported,
    /// The caller's input does not fit the model (missing feature, wrong shape or type).
    invalidInput,
    /// An operation failed while running (shapes that do not agree at run time).
    predictionFailed,
};

/// Every failure of loading or running a model. The code tells a caller what to do about it:
/// a model store may delete and fetch again a `damaged` model, but must keep an `unsupported` one
/// (the file is fine; this interpreter cannot run it).
class MLModelError : public foundation::CaseError<MLModelErrorCode> {
public:
    using Code = MLModelErrorCode;

    MLModelError(Code code, std::string description, std::filesystem::path filePath = {});

    Code code() const { return errorCase(); }
    /// The file the error is about (model.mil, a weight file, the folder), when there is one.
    const std::filesystem::path& filePath() const { return filePath_; }

    bool isUnsupported() const { return errorCase() == Code::unsupported; }
    bool isDamaged() const { return errorCase() == Code::damaged || errorCase() == Code::fileNotFound; }

    static const char* codeName(Code code);

private:
    std::filesystem::path filePath_;
};

}  // namespace coreml

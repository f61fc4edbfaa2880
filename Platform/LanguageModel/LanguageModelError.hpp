#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace languagemodel {

enum class LanguageModelErrorKind {
    fileNotFound,           ///< payload: the path
    invalidFile,            ///< payload: the file and what is wrong with it
    configurationMismatch,  ///< payload: which tensor or value disagrees with config.json
    unsupportedModel,       ///< payload: what the model asks for that this runtime lacks
    invalidRepository,      ///< payload: the repository id or file name that cannot be used
    downloadFailed,         ///< payload: the address or file and the reason
    invalidInput,           ///< payload: what is wrong with the prompt or the parameters
};

/// Everything that can go wrong while fetching, loading or running a language model.
class LanguageModelError : public foundation::CaseError<LanguageModelErrorKind> {
public:
    using Kind = LanguageModelErrorKind;

    LanguageModelError(Kind kind, std::string detail);

    Kind kind() const noexcept { return errorCase(); }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace languagemodel

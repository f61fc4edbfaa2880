#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace tokenizers {

enum class TokenizerErrorKind {
    fileNotFound,             ///< payload: the path
    invalidFile,              ///< payload: the path and what is wrong
    unsupported,              ///< payload: the feature the file asks for
    unknownTokenId,           ///< payload: the id
    unsupportedChatTemplate,  ///< payload: why the template cannot be applied
};

/// Everything that can go wrong while loading or using a tokenizer.
class TokenizerError : public foundation::CaseError<TokenizerErrorKind> {
public:
    using Kind = TokenizerErrorKind;

    TokenizerError(Kind kind, std::string detail);

    Kind kind() const noexcept { return errorCase(); }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

}  // namespace tokenizers

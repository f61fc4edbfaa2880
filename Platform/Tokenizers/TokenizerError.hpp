#pragma once

#include <stdexcept>
#include <string>

namespace tokenizers {

/// Everything that can go wrong while loading or using a tokenizer.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind {
        fileNotFound,             ///< payload: the path
        invalidFile,              ///< payload: the path and what is wrong
        unsupported,              ///< payload: the feature the file asks for
        unknownTokenId,           ///< payload: the id
        unsupportedChatTemplate,  ///< payload: why the template cannot be applied
    };

    TokenizerError(Kind kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace tokenizers

#include "Platform/Tokenizers/TokenizerError.hpp"

#include "Platform/Foundation/JsonReading.hpp"

namespace tokenizers {
namespace {

std::string describe(TokenizerError::Kind kind, const std::string& detail) {
    switch (kind) {
    case TokenizerError::Kind::fileNotFound: return "Tokenizer file not found: " + detail;
    case TokenizerError::Kind::invalidFile: return "Invalid tokenizer file: " + detail;
    case TokenizerError::Kind::unsupported: return "Unsupported tokenizer feature: " + detail;
    case TokenizerError::Kind::unknownTokenId: return "Unknown token id: " + detail;
    case TokenizerError::Kind::unsupportedChatTemplate: return "Unsupported chat template: " + detail;
    }
    return detail;
}

}  // namespace

TokenizerError::TokenizerError(Kind kind, std::string detail)
    // Details quote parts of outside files (a type name, a pattern), which may be megabytes long.
    : CaseError(kind, describe(kind, detail = foundation::JsonReading::cut(std::move(detail), 600))), detail_(std::move(detail)) {}

}  // namespace tokenizers

#include "Platform/LanguageModel/LanguageModelError.hpp"

#include "Platform/Foundation/JsonReading.hpp"

namespace languagemodel {
namespace {

std::string describe(LanguageModelError::Kind kind, const std::string& detail) {
    switch (kind) {
    case LanguageModelError::Kind::fileNotFound: return "Model file not found: " + detail;
    case LanguageModelError::Kind::invalidFile: return "Invalid model file: " + detail;
    case LanguageModelError::Kind::configurationMismatch: return "Model configuration does not match its weights: " + detail;
    case LanguageModelError::Kind::unsupportedModel: return "Unsupported model: " + detail;
    case LanguageModelError::Kind::invalidRepository: return "Invalid model repository: " + detail;
    case LanguageModelError::Kind::downloadFailed: return "Model download failed: " + detail;
    case LanguageModelError::Kind::invalidInput: return "Invalid generation input: " + detail;
    }
    return detail;
}

}  // namespace

LanguageModelError::LanguageModelError(Kind kind, std::string detail)
    // Details quote parts of outside files (a type name, a pattern), which may be megabytes long.
    : CaseError(kind, describe(kind, detail = foundation::JsonReading::cut(std::move(detail), 600))), detail_(std::move(detail)) {}

}  // namespace languagemodel

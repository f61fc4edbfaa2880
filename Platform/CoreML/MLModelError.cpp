#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

MLModelError::MLModelError(Code code, std::string description, std::filesystem::path filePath)
    : CaseError(code, description), filePath_(std::move(filePath)) {}

const char* MLModelError::codeName(Code code) {
    switch (code) {
        case Code::fileNotFound: return "fileNotFound";
        case Code::damaged: return "damaged";
        case Code::unsupported: return "unsupported";
        case Code::invalidInput: return "invalidInput";
        case Code::predictionFailed: return "predictionFailed";
    }
    return "unknown";
}

}  // namespace coreml

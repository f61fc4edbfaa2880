#include "Sonaric/ASR/AsrModelsError.hpp"

namespace sonaric {

AsrModelsError::AsrModelsError(Case errorCase, const std::string& description, std::string text, std::filesystem::path url)
    : CaseError(errorCase, description), text_(std::move(text)), url_(std::move(url)) {}

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const std::filesystem::path& url) {
    return AsrModelsError(Case::modelNotFound, "ASR model '" + name + "' not found at: " + url.string(), name, url);
}

AsrModelsError AsrModelsError::downloadFailed(const std::string& text) {
    return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + text, text);
}

AsrModelsError AsrModelsError::loadingFailed(const std::string& text) {
    return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + text, text);
}

AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& text) {
    return AsrModelsError(Case::modelCompilationFailed,
                          "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.", text);
}

}  // namespace sonaric

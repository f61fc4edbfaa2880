#include "Sonaric/Streaming/StreamingAsrError.hpp"


namespace sonaric {

const char* audioSourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

StreamingAsrError::StreamingAsrError(Case errorCase, const std::string& description, std::exception_ptr underlying)
    : CaseError(errorCase, description), underlying_(std::move(underlying)) {}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
    return {Case::streamAlreadyExists, std::string("A stream already exists for source: ") + audioSourceName(source)};
}

StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    return {Case::audioBufferProcessingFailed, "Audio buffer processing failed: " + foundation::describe(error), error};
}

StreamingAsrError StreamingAsrError::audioConversionFailed(std::exception_ptr error) {
    return {Case::audioConversionFailed, "Audio conversion failed: " + foundation::describe(error), error};
}

StreamingAsrError StreamingAsrError::modelProcessingFailed(std::exception_ptr error) {
    return {Case::modelProcessingFailed, "Model processing failed: " + foundation::describe(error), error};
}

StreamingAsrError StreamingAsrError::invalidConfiguration(const std::string& message) {
    return {Case::invalidConfiguration, "Invalid configuration: " + message};
}

StreamingAsrError StreamingAsrError::modelsNotLoaded() { return {Case::modelsNotLoaded, "ASR models have not been loaded"}; }

StreamingAsrError StreamingAsrError::bufferOverflow() { return {Case::bufferOverflow, "Audio buffer overflow occurred"}; }

const char* StreamingAsrError::caseName() const noexcept {
    switch (errorCase()) {
        case Case::streamAlreadyExists: return "streamAlreadyExists";
        case Case::audioBufferProcessingFailed: return "audioBufferProcessingFailed";
        case Case::audioConversionFailed: return "audioConversionFailed";
        case Case::modelProcessingFailed: return "modelProcessingFailed";
        case Case::invalidConfiguration: return "invalidConfiguration";
        case Case::modelsNotLoaded: return "modelsNotLoaded";
        case Case::bufferOverflow: return "bufferOverflow";
    }
    return "unknown";
}

}  // namespace sonaric

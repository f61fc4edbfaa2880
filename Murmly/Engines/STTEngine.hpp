#pragma once

#include "Murmly/Engines/STTEngineType.hpp"
#include "Murmly/Core/TranscriptionResult.hpp"

#include <stop_token>
#include <string>
#include <vector>

namespace murmly {

// A speech engine. Each engine serialises its own loads and transcriptions; the operations
// block, so callers run them off the GUI thread.
class STTEngine {
public:
    virtual ~STTEngine() = default;

    // The display name that every result carries as engineName ("Parakeet", "Whisper").
    virtual std::string name() const = 0;
    virtual STTEngineType engineType() const = 0;
    virtual bool isModelLoaded() = 0;
    virtual void loadModel(const std::string& modelId) = 0;
    // The same, ended early by a stop request where the load can wait long (a download); the
    // engine then throws the toolkit's cancellation error (foundation::HttpError, cancelled).
    // Engines whose load is quick leave this as it is and ignore the token.
    virtual void loadModel(const std::string& modelId, [[maybe_unused]] std::stop_token stop) { loadModel(modelId); }
    // 16 kHz mono samples; `language` is a code such as "de", or "auto".
    virtual TranscriptionResult transcribe(const std::vector<float>& samples, const std::string& language) = 0;
};

}  // namespace murmly

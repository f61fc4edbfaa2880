#pragma once

#include "Murmly/Engines/STTEngineType.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace murmly {

// One model of the catalogue. Only isDownloaded ever changes (the model manager keeps it current).
struct STTModel {
    std::string id;
    std::string name;
    STTEngineType engineType = STTEngineType::parakeet;
    std::int64_t sizeBytes = 0;
    std::vector<std::string> languages;  // empty: every language
    bool isDownloaded = false;
    bool isBundled = false;

    // The 26 languages of the Parakeet model, in the order the interface lists them.
    static const std::vector<std::string>& parakeetLanguages();
    // The model that ships with the application.
    static const STTModel& parakeetTdt();
    static const STTModel& whisperLargeV3Turbo();
    // Parakeet first, then Whisper.
    static const std::vector<STTModel>& catalogue();

    friend bool operator==(const STTModel&, const STTModel&) = default;
};

}  // namespace murmly

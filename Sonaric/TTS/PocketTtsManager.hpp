#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

namespace sonaric {

/// The long-lived front end of speech synthesis: owns a model store, remembers a default voice,
/// synthesises to WAV bytes, results or files, and clones, saves and loads voices.
class PocketTtsManager {
public:
    explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice);
    /// With the model store's repository coming from `sources` instead of the cache folder.
    PocketTtsManager(std::string defaultVoice, PocketTtsModelStore::Sources sources);

    bool isAvailable() const;
    void initialize();
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true);
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                                             float temperature = PocketTtsConstants::temperature, bool deEss = true);
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt, float temperature = PocketTtsConstants::temperature,
                          bool deEss = true);
    void setDefaultVoice(const std::string& voice);
    std::string defaultVoice() const;
    void cleanup();

    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const std::filesystem::path& saveTo);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

private:
    PocketTtsSynthesizer::SynthesisResult run(const std::string& text, const std::optional<std::string>& voice,
                                              const PocketTtsVoiceData* voiceData, float temperature, bool deEss);

    AppLogger logger_;
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonaric

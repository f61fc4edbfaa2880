#pragma once

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/TTS/PocketTtsConstantsBundle.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"

namespace sonaric {

/// Everything synthesis loads from disk, loaded once: the four pipeline models, the constants,
/// the voices asked for so far and, for cloning, the Mimi encoder. Calls are serialised.
class PocketTtsModelStore {
public:
    /// Where the repository comes from: by default the resource downloader's cache folder.
    struct Sources {
        std::function<std::filesystem::path()> ensureModels;
        std::function<std::filesystem::path()> ensureMimiEncoder;
    };

    PocketTtsModelStore();
    explicit PocketTtsModelStore(Sources sources);

    void loadIfNeeded();
    std::shared_ptr<coreml::MLModel> condStep() const;
    std::shared_ptr<coreml::MLModel> flowlmStep() const;
    std::shared_ptr<coreml::MLModel> flowDecoder() const;
    std::shared_ptr<coreml::MLModel> mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    std::filesystem::path repoDir() const;
    /// Cached under the name exactly as passed in.
    PocketTtsVoiceData voiceData(const std::string& voice);
    /// The key-value cache after `voice`'s prompt alone. `prefill` makes it the first time that
    /// prompt comes; it is kept for the few prompts used last, since it is the same for every
    /// utterance in that voice and costs one conditioning step per prompt frame.
    PocketTtsSynthesizer::KVCacheState voicePrefix(const PocketTtsVoiceData& voice,
                                                   const std::function<PocketTtsSynthesizer::KVCacheState()>& prefill);
    static constexpr std::size_t keptVoicePrefixes = 4;

    void loadMimiEncoderIfNeeded();
    std::shared_ptr<coreml::MLModel> mimiEncoder() const;
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

private:
    Sources sources_;
    AppLogger logger_;
    mutable std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> condStepModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_, mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::list<std::pair<PocketTtsVoiceData, PocketTtsSynthesizer::KVCacheState>> voicePrefixes_;  ///< latest first
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonaric

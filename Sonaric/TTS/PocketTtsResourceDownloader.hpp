#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Sonaric/TTS/PocketTtsConstantsBundle.hpp"
#include "Sonaric/TTS/PocketTtsVoiceData.hpp"

namespace sonaric {

/// Keeps the synthesis repository in ~/.cache/sonaric/Models/pocket-tts, fetching it from the
/// model hub when an entry is missing, and fetches the Mimi encoder that voice cloning needs.
class PocketTtsResourceDownloader {
public:
    PocketTtsResourceDownloader() = delete;

    /// The repository folder, downloaded first when one of its required entries is missing.
    static std::filesystem::path ensureModels();
    /// The encoder folder, listed and downloaded file by file when it is absent.
    static std::filesystem::path ensureMimiEncoder();
    static PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);
    static PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

    /// ~/.cache/sonaric, created when absent.
    static std::filesystem::path cacheDirectory();
    static void downloadMimiEncoder(const std::filesystem::path& repoDirectory);
};

}  // namespace sonaric

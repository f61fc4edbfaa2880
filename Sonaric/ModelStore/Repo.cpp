#include "Sonaric/ModelStore/Repo.hpp"

namespace sonaric {

namespace {

constexpr std::string_view owner = "Velarion/";

struct RepoInfo {
    Repo repo;
    std::string_view rawValue;
    std::string_view remotePath;  // empty: owner + name
    std::optional<std::string_view> subPath;
    std::string_view folderName;  // empty: the name
};

constexpr std::array<RepoInfo, 12> table{{
    {Repo::vad, "Velarion/silero-vad-coreml", {}, std::nullopt, {}},
    {Repo::parakeet, "Velarion/parakeet-tdt-0.6b-v3-coreml", {}, std::nullopt, {}},
    {Repo::parakeetV2, "Velarion/parakeet-tdt-0.6b-v2-coreml", {}, std::nullopt, {}},
    {Repo::parakeetCtc110m, "Velarion/parakeet-ctc-110m-coreml", "Velarion/parakeet-ctc-110m-coreml", std::nullopt,
     {}},
    {Repo::parakeetCtc06b, "Velarion/parakeet-ctc-0.6b-coreml", "Velarion/parakeet-ctc-0.6b-coreml", std::nullopt,
     {}},
    {Repo::parakeetEou160, "Velarion/parakeet-realtime-eou-120m-coreml/160ms",
     "Velarion/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Velarion/parakeet-realtime-eou-120m-coreml/320ms",
     "Velarion/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::diarizer, "Velarion/speaker-diarization-coreml", {}, std::nullopt, {}},
    {Repo::kokoro, "Velarion/kokoro-82m-coreml", {}, std::nullopt, "kokoro"},
    {Repo::sortformer, "Velarion/diar-streaming-sortformer-coreml", "Velarion/diar-streaming-sortformer-coreml",
     std::nullopt, "sortformer"},
    {Repo::pocketTts, "Velarion/pocket-tts-coreml", {}, std::nullopt, "pocket-tts"},
    {Repo::qwen3Asr, "Velarion/qwen3-asr-0.6b-coreml/f32", "Velarion/qwen3-asr-0.6b-coreml",
     "qwen3-asr-0.6b-coreml-f32", "qwen3-asr-0.6b-coreml/f32"},
}};

const RepoInfo& info(Repo repo) {
    return table[static_cast<std::size_t>(repo)];
}

}  // namespace

std::string_view rawValue(Repo repo) {
    return info(repo).rawValue;
}

std::optional<Repo> repoFromRawValue(std::string_view text) {
    for (const RepoInfo& entry : table) {
        if (entry.rawValue == text) {
            return entry.repo;
        }
    }
    return std::nullopt;
}

const std::array<Repo, 12>& allRepos() {
    static const std::array<Repo, 12> repos = [] {
        std::array<Repo, 12> result{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            result[i] = table[i].repo;
        }
        return result;
    }();
    return repos;
}

std::string name(Repo repo) {
    std::string_view raw = info(repo).rawValue;
    if (raw.substr(0, owner.size()) == owner) {
        raw.remove_prefix(owner.size());
    }
    return std::string(raw);
}

std::string remotePath(Repo repo) {
    const RepoInfo& entry = info(repo);
    if (!entry.remotePath.empty()) {
        return std::string(entry.remotePath);
    }
    return std::string(owner) + name(repo);
}

std::optional<std::string> subPath(Repo repo) {
    const RepoInfo& entry = info(repo);
    if (!entry.subPath) {
        return std::nullopt;
    }
    return std::string(*entry.subPath);
}

std::string folderName(Repo repo) {
    const RepoInfo& entry = info(repo);
    if (!entry.folderName.empty()) {
        return std::string(entry.folderName);
    }
    return name(repo);
}

}  // namespace sonaric

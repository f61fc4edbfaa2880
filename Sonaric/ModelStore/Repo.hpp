#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

/// The model repositories of the toolkit on the model hub. The raw value is the repository's
/// identifier as the toolkit names it; for variants inside one hub repository it ends with a
/// segment that is not part of the hub repository.
enum class Repo {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetEou160,
    parakeetEou320,
    diarizer,
    kokoro,
    sortformer,
    pocketTts,
    qwen3Asr,
};

/// The identifier, for example "Velarion/parakeet-tdt-0.6b-v3-coreml".
std::string_view rawValue(Repo repo);
/// The repository whose identifier is exactly `text` (case-sensitive), or nothing.
std::optional<Repo> repoFromRawValue(std::string_view text);
/// Every repository, in declaration order.
const std::array<Repo, 12>& allRepos();

/// The identifier without the "Velarion/" owner prefix.
std::string name(Repo repo);
/// The hub repository to list and download from ("owner/repository").
std::string remotePath(Repo repo);
/// The folder inside the hub repository that holds this variant's files, if any.
std::optional<std::string> subPath(Repo repo);
/// The folder, relative to the model cache folder, that holds the repository's files. Three of
/// them are two levels deep ("parakeet-eou-streaming/160ms").
std::string folderName(Repo repo);

}  // namespace sonaric

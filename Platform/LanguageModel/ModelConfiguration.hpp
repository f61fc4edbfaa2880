#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace languagemodel {

/// Which model to load: a model-hub repository at a revision, or a folder already on disk.
struct ModelConfiguration {
    std::string id;                 ///< "owner/name"
    std::string revision = "main";
    std::optional<std::filesystem::path> directory;  ///< a local model folder instead of the hub
    std::string defaultPrompt = "hello";
    std::set<std::string> extraEOSTokens;  ///< token texts that also end a generation
};

}  // namespace languagemodel

#pragma once

#include <functional>
#include <memory>

#include "Platform/LanguageModel/ModelConfiguration.hpp"

namespace languagemodel {

class HubClient;
class ModelContainer;

/// Makes model containers: fetches the repository through a hub client when needed, then loads
/// the tokenizer, the chat template, the end tokens and the weights.
class LLMModelFactory {
public:
    using Progress = std::function<void(double fractionCompleted)>;

    static LLMModelFactory& shared();

    /// Throws LanguageModelError or tokenizers::TokenizerError, unchanged.
    std::shared_ptr<ModelContainer> loadContainer(HubClient& hub, const ModelConfiguration& configuration,
                                                  const Progress& progress = {}) const;
    /// Loads a model folder already on disk.
    std::shared_ptr<ModelContainer> loadContainer(const ModelConfiguration& configuration,
                                                  const std::filesystem::path& folder) const;
};

}  // namespace languagemodel

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "Platform/LanguageModel/GenerateParameters.hpp"
#include "Platform/LanguageModel/GenerationEvent.hpp"
#include "Platform/LanguageModel/LMInput.hpp"
#include "Platform/LanguageModel/ModelConfiguration.hpp"
#include "Platform/Tokenizers/ChatMessage.hpp"

namespace tokenizers {
class Tokenizer;
}

namespace compute {
class ThreadPool;
}

namespace languagemodel {

class Qwen2Model;

/// A loaded model with its tokenizer, chat template and end tokens. Generations are serialised:
/// one runs at a time, a second caller waits for the first to end.
class ModelContainer {
public:
    ModelContainer(ModelConfiguration configuration, std::unique_ptr<Qwen2Model> model,
                   std::shared_ptr<const tokenizers::Tokenizer> tokenizer, std::set<std::int32_t> eosTokenIds);
    ~ModelContainer();

    const ModelConfiguration& configuration() const { return configuration_; }
    const tokenizers::Tokenizer& tokenizer() const { return *tokenizer_; }
    const Qwen2Model& model() const { return *model_; }
    const std::set<std::int32_t>& eosTokenIds() const { return eosTokenIds_; }

    /// The prompt's token ids under the model's chat template, with the assistant's turn opened.
    /// Message texts stay plain text. Throws tokenizers::TokenizerError for an unknown template.
    std::vector<std::int32_t> applyChatTemplate(const std::vector<tokenizers::ChatMessage>& messages) const;

    using EventHandler = std::function<void(const GenerationEvent&)>;

    /// Generates from `input`, reporting text pieces as they complete and the completion
    /// information last; returns that information too. Special tokens are never reported as
    /// text. Stops at an end token, at the token limit, when the context is full, or soon after
    /// `stop` is requested; the information says which.
    /// Throws LanguageModelError for an empty prompt, a token outside the vocabulary or a prompt
    /// longer than the context.
    GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                    const EventHandler& onEvent, std::stop_token stop = {});

private:
    compute::ThreadPool& pool(int threadCount);

    ModelConfiguration configuration_;
    std::unique_ptr<Qwen2Model> model_;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
    std::set<std::int32_t> eosTokenIds_;
    // One generation at a time (the model's cache and the pool are its own while it runs); a
    // flag rather than a held lock, so that no lock is held while the caller's handler runs.
    std::mutex mutex_;
    std::condition_variable idle_;
    bool generating_ = false;
    std::unique_ptr<compute::ThreadPool> pool_;
};

}  // namespace languagemodel

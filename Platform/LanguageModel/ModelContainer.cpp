#include "Platform/LanguageModel/ModelContainer.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/Qwen2Model.hpp"
#include "Platform/LanguageModel/Sampler.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Tokenizers/StreamingDetokenizer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace languagemodel {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

ModelContainer::ModelContainer(ModelConfiguration configuration, std::unique_ptr<Qwen2Model> model,
                               std::shared_ptr<const tokenizers::Tokenizer> tokenizer, std::set<std::int32_t> eosTokenIds)
    : configuration_(std::move(configuration)), model_(std::move(model)), tokenizer_(std::move(tokenizer)),
      eosTokenIds_(std::move(eosTokenIds)) {}

ModelContainer::~ModelContainer() = default;

std::vector<std::int32_t> ModelContainer::applyChatTemplate(const std::vector<tokenizers::ChatMessage>& messages) const {
    return tokenizer_->applyChatTemplate(messages, true);
}

compute::ThreadPool& ModelContainer::pool(int threadCount) {
    const int wanted = threadCount > 0 ? threadCount : compute::hardwareThreads();
    if (!pool_ || pool_->threads() != wanted) pool_ = std::make_unique<compute::ThreadPool>(wanted);
    return *pool_;
}

GenerateCompletionInfo ModelContainer::generate(const LMInput& input, const GenerateParameters& parameters,
                                                const EventHandler& onEvent, std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !generating_; });
        generating_ = true;
    }
    struct Finish {
        ModelContainer& container;
        ~Finish() {
            {
                std::lock_guard lock(container.mutex_);
                container.generating_ = false;
            }
            container.idle_.notify_one();
        }
    } finish{*this};
    const auto& config = model_->configuration();
    const int promptLength = static_cast<int>(input.tokens.size());
    if (promptLength == 0) throw LanguageModelError(LanguageModelError::Kind::invalidInput, "the prompt is empty");
    if (promptLength >= config.maxPositionEmbeddings) {
        throw LanguageModelError(LanguageModelError::Kind::invalidInput,
                                 "the prompt has " + std::to_string(promptLength) + " tokens, the model's context " +
                                     std::to_string(config.maxPositionEmbeddings));
    }
    if (parameters.maxTokens && *parameters.maxTokens < 0) {
        throw LanguageModelError(LanguageModelError::Kind::invalidInput, "a negative token limit");
    }
    compute::ThreadPool& threads = pool(parameters.threadCount);
    const std::uint64_t seed = parameters.seed ? *parameters.seed : std::random_device{}();
    Sampler sampler(parameters.temperature, parameters.topP, seed);
    // Special tokens (<|im_start|>, <|im_end|>...) mark the conversation's structure: one that is
    // not an end token and is generated all the same carries no text of the answer.
    tokenizers::StreamingDetokenizer detokenizer(*tokenizer_, true);
    auto emit = [&](std::string text) {
        if (!text.empty()) onEvent(GenerationEvent(std::move(text)));
    };

    GenerateCompletionInfo info;
    info.promptTokenCount = promptLength;
    const auto promptStart = std::chrono::steady_clock::now();
    KVCache cache = model_->makeCache();
    std::vector<float> logits;
    const int step = std::max(1, parameters.prefillStepSize);
    bool cancelled = false;
    for (int begin = 0; begin < promptLength; begin += step) {
        if (stop.stop_requested()) {
            cancelled = true;
            break;
        }
        const int end = std::min(promptLength, begin + step);
        logits = model_->forward(std::vector<std::int32_t>(input.tokens.begin() + begin, input.tokens.begin() + end), cache,
                                 threads, true);
    }
    info.promptTime = secondsSince(promptStart);

    const auto generateStart = std::chrono::steady_clock::now();
    info.stopReason = StopReason::cancelled;
    while (!cancelled) {
        if (stop.stop_requested()) break;
        if (parameters.maxTokens && info.generationTokenCount >= *parameters.maxTokens) {
            info.stopReason = StopReason::tokenLimit;
            break;
        }
        if (cache.length() >= config.maxPositionEmbeddings) {
            info.stopReason = StopReason::contextLimit;
            break;
        }
        const std::int32_t token = sampler.sample(logits);
        if (eosTokenIds_.count(token)) {
            info.stopReason = StopReason::endToken;
            break;
        }
        ++info.generationTokenCount;
        // Ids the tokenizer lacks (the embedding's padding rows) carry no text; they still count.
        if (tokenizer_->contains(token)) {
            emit(detokenizer.append(token));
        }
        if (parameters.maxTokens && info.generationTokenCount >= *parameters.maxTokens) continue;
        if (cache.length() >= config.maxPositionEmbeddings) continue;
        if (stop.stop_requested()) break;
        logits = model_->forward({token}, cache, threads, false);
    }
    emit(detokenizer.finish());
    info.generateTime = secondsSince(generateStart);
    onEvent(GenerationEvent(info));
    return info;
}

}  // namespace languagemodel

#include "Murmly/Enhancement/LocalLLMProvider.hpp"

#include "Murmly/Core/Settings.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/LanguageModel/LLMModelFactory.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace murmly {

LocalLLMProvider::LocalLLMProvider(const foundation::UserDefaults& settings) : LocalLLMProvider(settings, defaultLoader()) {}

LocalLLMProvider::LocalLLMProvider(const foundation::UserDefaults& settings, Loader loader)
    : settings_(settings), loader_(std::move(loader)) {}

LocalLLMProvider::~LocalLLMProvider() = default;

languagemodel::ModelConfiguration LocalLLMProvider::modelConfiguration(const foundation::UserDefaults& settings) {
    languagemodel::ModelConfiguration configuration;
    configuration.id = Settings::read(settings, Settings::localLLMModel);
    configuration.revision = "main";
    configuration.defaultPrompt = "hello";
    return configuration;
}

LocalLLMProvider::Loader LocalLLMProvider::defaultLoader() {
    return [](const languagemodel::ModelConfiguration& configuration) {
        return languagemodel::LLMModelFactory::shared().loadContainer(languagemodel::HubClient::shared(), configuration,
                                                                      [](double) {});
    };
}

languagemodel::GenerateParameters LocalLLMProvider::generateParameters() {
    languagemodel::GenerateParameters parameters;
    parameters.prefillStepSize = 512;
    parameters.maxTokens = std::nullopt;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = 0.3f;
    parameters.topP = 0.9f;
    parameters.repetitionPenalty = std::nullopt;
    parameters.repetitionContextSize = 20;
    return parameters;
}

bool LocalLLMProvider::isLoading() const {
    std::lock_guard lock(mutex_);
    return isLoading_;
}

bool LocalLLMProvider::isLoaded() const {
    std::lock_guard lock(mutex_);
    return modelContainer_ != nullptr;
}

void LocalLLMProvider::loadModel() {
    {
        std::lock_guard lock(mutex_);
        if (modelContainer_ || isLoading_) return;
        isLoading_ = true;
    }
    std::shared_ptr<languagemodel::ModelContainer> container;
    try {
        container = loader_(modelConfiguration(settings_));
    } catch (...) {
        std::lock_guard lock(mutex_);
        isLoading_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    modelContainer_ = std::move(container);
    isLoading_ = false;
}

std::string LocalLLMProvider::enhance(const std::string& text, const std::string& systemPrompt) {
    if (!isLoaded()) loadModel();
    std::shared_ptr<languagemodel::ModelContainer> container;
    {
        std::lock_guard lock(mutex_);
        container = modelContainer_;
    }
    if (!container) throw MurmlyError::llmEnhancementFailed("Local LLM model not loaded");

    const auto prompt = container->applyChatTemplate({{"system", systemPrompt}, {"user", text}});
    auto parameters = generateParameters();
    // A model that never produces its end token would otherwise keep the dictation waiting until
    // the whole context is used; a clean-up is never much longer than the transcript.
    const auto transcriptTokens = static_cast<int>(container->tokenizer().encodeOrdinary(text).size());
    parameters.maxTokens = std::max(512, 4 * transcriptTokens + 256);

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::stop_source stop;
    std::mutex waitMutex;
    std::condition_variable ended;
    bool finished = false;
    // Stops the generation at the deadline, also while it is inside a long prompt's prefill.
    std::thread watchdog([&] {
        std::unique_lock lock(waitMutex);
        if (!ended.wait_until(lock, deadline, [&] { return finished; })) stop.request_stop();
    });
    const auto endWatch = [&] {
        {
            std::lock_guard lock(waitMutex);
            finished = true;
        }
        ended.notify_all();
        watchdog.join();
    };
    languagemodel::GenerateCompletionInfo info;
    try {
        info = container->generate(languagemodel::LMInput{prompt}, parameters,
                            [&](const languagemodel::GenerationEvent& event) {
                                if (const auto* piece = std::get_if<std::string>(&event)) output += *piece;
                            },
                            stop.get_token());
    } catch (...) {
        endWatch();
        throw;
    }
    endWatch();
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit_).count();
        throw MurmlyError::llmEnhancementFailed("The on-device model did not finish within " + std::to_string(seconds) +
                                                " s");
    }
    // Only an answer the model ended itself is one: a generation cut at a limit is a model
    // running on (a repetition loop, a wrong end token), whatever text it holds.
    switch (info.stopReason) {
    case languagemodel::StopReason::endToken: break;
    case languagemodel::StopReason::tokenLimit:
        throw MurmlyError::llmEnhancementFailed("The on-device model did not end its answer within " +
                                                std::to_string(info.generationTokenCount) + " tokens");
    case languagemodel::StopReason::contextLimit:
        throw MurmlyError::llmEnhancementFailed("The on-device model did not end its answer before its context of " +
                                                std::to_string(info.promptTokenCount + info.generationTokenCount) +
                                                " tokens was full");
    case languagemodel::StopReason::cancelled: throw MurmlyError::llmEnhancementFailed("The on-device model was stopped");
    }
    return providertext::trimmed(output);
}

}  // namespace murmly

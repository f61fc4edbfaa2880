#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Murmly/Enhancement/LLMProvider.hpp"
#include "Platform/LanguageModel/GenerateParameters.hpp"
#include "Platform/LanguageModel/ModelConfiguration.hpp"

namespace foundation {
class UserDefaults;
}

namespace languagemodel {
class ModelContainer;
}

namespace murmly {

/// Enhancement with a quantised language model on this machine: the transcript never leaves it.
/// The model that "localLLMModel" names in the settings it is handed is loaded on first use
/// (fetched into the model cache first when missing) and kept for the rest of the run.
///
/// Calls block; run them off the GUI thread. While one caller loads the model, a second one does
/// not wait: its enhancement fails with "Local LLM model not loaded". Generations themselves are
/// serialised by the model.
class LocalLLMProvider final : public LLMProvider {
public:
    using Loader = std::function<std::shared_ptr<languagemodel::ModelContainer>(const languagemodel::ModelConfiguration&)>;

    /// Loads through the runtime's model factory and its shared hub client. `settings` must
    /// outlive the provider.
    explicit LocalLLMProvider(const foundation::UserDefaults& settings);
    /// Loads with `loader` (tests, other model sources).
    LocalLLMProvider(const foundation::UserDefaults& settings, Loader loader);
    ~LocalLLMProvider() override;

    std::string name() const override { return "Local MLX"; }

    /// Makes sure a model is held; returns at once when one is held or a load is under way.
    /// Load failures are passed on unchanged, and the next call tries again.
    void loadModel();

    /// The longest a generation may run: a slow or stuck one must not hold a dictation in
    /// "Enhancing..."; past it the raw transcript is used.
    static constexpr std::chrono::milliseconds defaultTimeLimit{30'000};

    /// The cleaned-up text, trimmed of white space and line breaks at both ends. A generation
    /// still running at the time limit is stopped, and one that ends past it fails as well,
    /// with MurmlyError llmEnhancementFailed; so does one that ends at the token limit or a full
    /// context instead of at the model's end token.
    std::string enhance(const std::string& text, const std::string& systemPrompt) override;
    void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }

    /// Always true: the on-device model needs no credentials.
    bool validateKey() override { return true; }

    bool isLoading() const;
    bool isLoaded() const;

    /// The model `settings` name now ("localLLMModel"), at revision "main".
    static languagemodel::ModelConfiguration modelConfiguration(const foundation::UserDefaults& settings);
    /// The loader that fetches through the shared hub client and loads through the runtime.
    static Loader defaultLoader();
    /// Prefill in steps of 512, temperature 0.3, top-p 0.9, no key-value limits, no penalty.
    static languagemodel::GenerateParameters generateParameters();

private:
    const foundation::UserDefaults& settings_;
    Loader loader_;
    mutable std::mutex mutex_;
    std::shared_ptr<languagemodel::ModelContainer> modelContainer_;
    bool isLoading_ = false;
    std::chrono::milliseconds timeLimit_ = defaultTimeLimit;
};

}  // namespace murmly

#pragma once

#include <string>

#include "Murmly/Enhancement/LLMProvider.hpp"

namespace murmly {

/// Stands for a provider this build cannot offer: every enhancement fails with a clear message
/// (so the dictation goes on with the raw transcript) and the key check answers false.
class UnavailableLLMProvider final : public LLMProvider {
public:
    UnavailableLLMProvider(std::string name, std::string reason);

    std::string name() const override { return name_; }
    /// Throws MurmlyError llmEnhancementFailed with the reason.
    std::string enhance(const std::string& text, const std::string& systemPrompt) override;
    bool validateKey() override { return false; }

private:
    std::string name_;
    std::string reason_;
};

}  // namespace murmly

#pragma once

#include <string>

namespace murmly {

/// The contract of an enhancement provider. Every provider serialises its own calls (one caller
/// at a time) and its operations block: run them on a worker thread, never on the GUI thread.
class LLMProvider {
public:
    virtual ~LLMProvider() = default;

    /// A short name of the provider ("Claude", "OpenAI", "Local MLX").
    virtual std::string name() const = 0;
    /// Sends `text` to the model under `systemPrompt` and returns the answer with white space and
    /// line breaks removed at both ends. Throws on failure.
    virtual std::string enhance(const std::string& text, const std::string& systemPrompt) = 0;
    /// Whether the provider can be used with the credentials stored now. Throws when that cannot
    /// be found out (for example when the service is unreachable).
    virtual bool validateKey() = 0;
};

}  // namespace murmly

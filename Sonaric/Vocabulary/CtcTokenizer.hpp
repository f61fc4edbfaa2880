#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonaric {

enum class CtcTokenizerErrorCase { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

/// Turns text into the CTC model's token ids (no special tokens). The rescorer encodes
/// recognised phrases with it to score them against the vocabulary's terms.
class CtcTokenizer {
public:
    using Encoder = std::function<std::vector<int>(const std::string&)>;

    class Error : public foundation::CaseError<CtcTokenizerErrorCase> {
    public:
        using Case = CtcTokenizerErrorCase;
        Error(Case kind, const std::string& description) : CaseError(kind, description) {}
        Case kind() const { return errorCase(); }
    };

    explicit CtcTokenizer(Encoder encoder) : encoder_(std::move(encoder)) {}

    /// Loads "tokenizer.json" and "tokenizer_config.json" of `folder`. Throws Error:
    /// tokenizerNotFound (naming the folder), missingFile, or initializationFailed with the
    /// tokenizer library's reason.
    static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& folder);
    /// The 110M CTC model's folder in the model store, whatever variant is installed.
    static std::filesystem::path defaultModelDirectory();

    std::vector<int> encode(const std::string& text) const { return encoder_ ? encoder_(text) : std::vector<int>{}; }

private:
    Encoder encoder_;
};

}  // namespace sonaric

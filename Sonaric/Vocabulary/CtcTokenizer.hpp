#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sonaric {

/// Turns text into the CTC model's token ids (no special tokens). The rescorer encodes
/// recognised phrases with it to score them against the vocabulary's terms.
class CtcTokenizer {
public:
    using Encoder = std::function<std::vector<int>(const std::string&)>;

    explicit CtcTokenizer(Encoder encoder) : encoder_(std::move(encoder)) {}

    std::vector<int> encode(const std::string& text) const { return encoder_ ? encoder_(text) : std::vector<int>{}; }

private:
    Encoder encoder_;
};

}  // namespace sonaric

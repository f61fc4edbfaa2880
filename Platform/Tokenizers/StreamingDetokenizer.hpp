#pragma once

#include <cstdint>
#include <string>

namespace tokenizers {

class Tokenizer;

/// Turns generated ids into text as they arrive, handing out only whole UTF-8 characters: bytes
/// of a character split across tokens wait for the rest. The pieces joined equal the decoding of
/// all ids at once.
class StreamingDetokenizer {
public:
    explicit StreamingDetokenizer(const Tokenizer& tokenizer, bool skipSpecialTokens = false);

    /// The text that `id` completes (possibly empty).
    std::string append(std::int32_t id);
    /// Whatever is still held back, an unfinished character as U+FFFD.
    std::string finish();

private:
    const Tokenizer& tokenizer_;
    bool skipSpecialTokens_;
    std::string pending_;
};

}  // namespace tokenizers

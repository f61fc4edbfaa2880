#include "Platform/Tokenizers/StreamingDetokenizer.hpp"

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace tokenizers {

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer, bool skipSpecialTokens)
    : tokenizer_(tokenizer), skipSpecialTokens_(skipSpecialTokens) {}

std::string StreamingDetokenizer::append(std::int32_t id) {
    const std::string& bytes = tokenizer_.tokenBytes(id);  // throws for an unknown id
    if (skipSpecialTokens_ && tokenizer_.isSpecial(id)) return {};
    pending_ += bytes;
    std::string out;
    const auto consumed = Utf8::decode(pending_, false, out);
    pending_.erase(0, consumed);
    return out;
}

std::string StreamingDetokenizer::finish() {
    std::string out;
    Utf8::decode(pending_, true, out);
    pending_.clear();
    return out;
}

}  // namespace tokenizers

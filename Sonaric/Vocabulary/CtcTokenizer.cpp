#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/SentencePieceTokenizer.hpp"

#include <nlohmann/json.hpp>


namespace sonaric {

std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder / "tokenizer.json")) {
        throw Error(Error::Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
    }
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        if (!std::filesystem::exists(folder / name)) {
            throw Error(Error::Case::missingFile, std::string("Missing required file '") + name + "' in " + folder.string());
        }
    }
    try {
        // The CTC models ship SentencePiece tokenizers (BPE or Unigram); other kinds go to the
        // byte-level BPE reader. Both name the components they do not support.
        const auto document = foundation::JsonReading::readFile(folder / "tokenizer.json");
        if (tokenizers::SentencePieceTokenizer::isSentencePiece(document)) {
            std::shared_ptr<const tokenizers::SentencePieceTokenizer> sentencePiece =
                std::make_shared<tokenizers::SentencePieceTokenizer>(document);
            return std::make_shared<CtcTokenizer>([sentencePiece](const std::string& text) {
                const auto ids = sentencePiece->encode(text);
                return std::vector<int>(ids.begin(), ids.end());
            });
        }
        std::shared_ptr<const tokenizers::Tokenizer> tokenizer = tokenizers::Tokenizer::load(folder);
        return std::make_shared<CtcTokenizer>([tokenizer](const std::string& text) {
            const auto ids = tokenizer->encodeOrdinary(text);
            return std::vector<int>(ids.begin(), ids.end());
        });
    } catch (const std::exception& e) {
        throw Error(Error::Case::initializationFailed, std::string("Failed to initialize HuggingFace tokenizer: ") + e.what());
    }
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
    std::filesystem::path support;
    try {
        support = foundation::FileLocations::applicationSupport();
    } catch (const std::runtime_error&) {
        // An account without a home folder has no Application Support folder either.
        support.clear();
    }
    if (support.empty()) throw Error(Error::Case::applicationSupportNotFound, "Application Support directory not found");
    return support / "Sonaric" / "Models" / "parakeet-ctc-110m-coreml";
}

}  // namespace sonaric

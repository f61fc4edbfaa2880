#pragma once

#include <memory>
#include <vector>

#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

namespace sonaric {

/// The synthesis data that lives outside the models: the start-of-sequence latent (32 values),
/// the text embedding table (4001 rows of 1024, row-major) and the tokenizer.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;
    std::vector<float> textEmbedTable;
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
};

}  // namespace sonaric

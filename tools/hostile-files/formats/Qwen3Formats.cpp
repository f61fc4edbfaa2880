// The Qwen3 recogniser's tables: its vocabulary and the header of its token-embedding table
// (the real table is 311 MB; a short one exercises the header and size checks).

#include "../Format.hpp"

#include "Sonaric/Qwen3/EmbeddingWeights.hpp"
#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"

namespace hostilefiles {
namespace {

const FormatRegistration registration("qwen3", [](std::vector<Format>& formats, const Seeds& seeds) {
    formats.push_back({"qwen3-vocabulary", seeds.fixtures / "qwen3" / "vocab.json", {}, true,
                       [](const std::filesystem::path& file) { (void)sonaric::Qwen3AsrModels::loadVocabulary(file); }});
    std::string table = {'\x80', '\x51', '\x02', '\x00', '\x00', '\x04', '\x00', '\x00'};  // 151936 rows of 1024
    table.resize(8 + 4096, '\x3c');
    writeBytes(seeds.generated / "qwen3_asr_embeddings.bin", table);
    formats.push_back({"qwen3-embeddings", seeds.generated / "qwen3_asr_embeddings.bin", {}, false,
                       [](const std::filesystem::path& file) { sonaric::EmbeddingWeights weights(file); }});
});

}  // namespace
}  // namespace hostilefiles

// Speech synthesis: the SentencePiece model, the constants folder with its built-in voice, a
// cloned voice file and the decoder's initial-state manifest with its state files.

#include "../Format.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"

#include <cstring>
#include <memory>

namespace hostilefiles {
namespace {

namespace fs = std::filesystem;

void writeFloats(const fs::path& path, std::size_t count, float (*formula)(std::size_t)) {
    std::string bytes(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const float value = formula(i);
        std::memcpy(bytes.data() + i * 4, &value, 4);
    }
    writeBytes(path, bytes);
}

const FormatRegistration registration("synthesis", [](std::vector<Format>& formats, const Seeds& seeds) {
    const auto fixture = seeds.fixtures / "tts" / "pocket-tts";
    // The repository's constants as the synthesis finds them, with the table and the voice that
    // are too large to commit made from small formulas.
    const auto repo = seeds.generated / "pocket-tts";
    fs::create_directories(repo);
    fs::copy(fixture / "constants_bin", repo / "constants_bin", fs::copy_options::recursive);
    writeFloats(repo / "constants_bin" / "text_embed_table.bin", 4001 * 1024, [](std::size_t i) { return static_cast<float>(i % 101) / 500.0f; });
    writeFloats(repo / "constants_bin" / "alba_audio_prompt.bin", 125 * 1024, [](std::size_t i) { return static_cast<float>(i % 89) / 440.0f; });
    writeFloats(seeds.generated / "voice.bin", 20 * 1024, [](std::size_t i) { return static_cast<float>(i % 53) / 260.0f; });

    formats.push_back({"sentencepiece-model", seeds.fixtures / "tts" / "tokenizer.model", {}, false, [](const fs::path& file) {
                           const auto tokenizer = sonaric::PocketTtsConstantsLoader::loadTokenizer(file);
                           (void)tokenizer->encode("She sells sea shells by the sea shore, 123 times. \xC3\x9C\xC3\xA9!");
                       }});
    writeBytes(seeds.generated / "speech.txt", "She sells sea shells by the sea shore.\nThe 2nd of May, at 10:30, cost $4.50!\n");
    const auto tokenizer = sonaric::PocketTtsConstantsLoader::loadTokenizer(seeds.fixtures / "tts" / "tokenizer.model");
    Format format{"sentencepiece-text", seeds.generated / "speech.txt", {}, true,
                  [tokenizer](const fs::path& text) { (void)tokenizer->encode(readBytes(text)); }};
    // Every character tries every piece length up to the longest piece: linear, with a large factor.
    format.secondsPerMegabyte = 15;
    formats.push_back(format);
    formats.push_back({"tts-constants", repo,
                       {"constants_bin/bos_emb.bin", "constants_bin/tokenizer.model", "constants_bin/alba_audio_prompt.bin",
                        "constants_bin/text_embed_table.bin"},
                       false, [](const fs::path& folder) {
                           (void)sonaric::PocketTtsConstantsLoader::load(folder);
                           (void)sonaric::PocketTtsConstantsLoader::loadVoice("alba", folder);
                       }});
    formats.push_back({"tts-voice", seeds.generated / "voice.bin", {}, false,
                       [](const fs::path& file) { (void)sonaric::PocketTtsVoiceCloner::loadVoice(file); }});
    // The decoder state on its own, so that a case copies a few kilobytes, not the table.
    const auto stateRepo = seeds.generated / "pocket-tts-state";
    fs::create_directories(stateRepo / "constants_bin");
    fs::copy_file(fixture / "constants_bin" / "manifest.json", stateRepo / "constants_bin" / "manifest.json");
    fs::copy(fixture / "constants_bin" / "mimi_init_state", stateRepo / "constants_bin" / "mimi_init_state");
    const auto decoderFolder = fixture / "mimi_decoder_v2.mlmodelc";
    formats.push_back({"tts-manifest", stateRepo,
                       {"constants_bin/manifest.json", "constants_bin/mimi_init_state/conv0_prev.bin",
                        "constants_bin/mimi_init_state/upsample_partial.bin"},
                       true, [decoder = coreml::MLModel::load(decoderFolder)](const fs::path& folder) {
                           (void)sonaric::PocketTtsSynthesizer::loadMimiInitialState(folder, &decoder->modelDescription());
                           (void)sonaric::PocketTtsSynthesizer::loadMimiInitialState(folder);
                       }});
});

}  // namespace
}  // namespace hostilefiles

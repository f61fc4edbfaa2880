// Speech and language model files read by the platform: ggml weights, the byte-level BPE
// tokenizer and its configuration, safetensors.

#include "../Format.hpp"

#include "Platform/LanguageModel/Qwen2Configuration.hpp"
#include "Platform/LanguageModel/SafeTensorsFile.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Whisper/Model.hpp"

namespace hostilefiles {
namespace {

const FormatRegistration registration("languagemodel", [](std::vector<Format>& formats, const Seeds& seeds) {
    const auto qwen2 = seeds.fixtures / "languagemodel" / "tiny-qwen2";
    formats.push_back({"ggml", seeds.fixtures / "whisper" / "tiny-80-f16.bin", {}, false,
                       [](const std::filesystem::path& file) { whisper::Model::load(file); }});
    formats.push_back({"tokenizer", qwen2, {"tokenizer.json", "tokenizer_config.json"}, true, [](const std::filesystem::path& folder) {
                           const auto tokenizer = tokenizers::Tokenizer::load(folder);
                           tokenizer->decode(tokenizer->encode("Hello there, 123 dictated words!"));
                       }});
    formats.push_back({"config", qwen2 / "config.json", {}, true,
                       [](const std::filesystem::path& file) { languagemodel::Qwen2Configuration::load(file); }});
    formats.push_back({"safetensors", qwen2 / "model.safetensors", {}, false,
                       [](const std::filesystem::path& file) { languagemodel::SafeTensorsFile weights(file); }});
});

}  // namespace
}  // namespace hostilefiles

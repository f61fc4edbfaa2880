// SentencePiece-style tokenizer.json files (Unigram and BPE over characters), as the CTC
// vocabulary models carry them.

#include "../Format.hpp"

#include "Platform/Tokenizers/SentencePieceTokenizer.hpp"

namespace hostilefiles {
namespace {

const FormatRegistration registration("tokenizers", [](std::vector<Format>& formats, const Seeds& seeds) {
    // Text from a user's file (a vocabulary's terms) through the committed tokenizers: the work
    // must stay linear in the text however its words and spaces are arranged.
    // The seed holds what a damaged or crafted file brings: one word of 40,000 characters and a
    // line of 150,000 short words, on which per-merge rescans or per-match copies take minutes.
    std::string terms = "Kubernetes\nkube-proxy  etcd\nNVIDIA GeForce RTX\nMurmly dictation\n"
                        "\xC3\x9C" "ber caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\n";
    for (int k = 0; k < 4000; ++k) terms += "kubernetes";
    terms += "\n";
    for (int k = 0; k < 150000; ++k) terms += "a ";
    writeBytes(seeds.generated / "terms.txt", terms + "\n");
    for (const char* model : {"unigram", "bpe"}) {
        const auto tokenizer = tokenizers::SentencePieceTokenizer::load(seeds.fixtures / "tokenizers" / "sentencepiece" / model / "tokenizer.json");
        Format format{std::string("sp-tokenizer-text-") + model, seeds.generated / "terms.txt", {}, true,
                      [tokenizer](const std::filesystem::path& text) { (void)tokenizer->encode(readBytes(text)); }};
        // Every character tries every piece length up to the longest piece: linear, with a large factor.
        format.secondsPerMegabyte = 15;
        formats.push_back(format);
    }
    for (const char* model : {"unigram", "bpe", "bpe-unk"}) {
        formats.push_back({std::string("sp-tokenizer-") + model, seeds.fixtures / "tokenizers" / "sentencepiece" / model / "tokenizer.json",
                           {}, true, [](const std::filesystem::path& file) {
                               const auto tokenizer = tokenizers::SentencePieceTokenizer::load(file);
                               (void)tokenizer->encode("Hello there, 123 dictated words! Ünïcödé and \xE6\x97\xA5\xE6\x9C\xAC.");
                           }});
    }
});

}  // namespace
}  // namespace hostilefiles

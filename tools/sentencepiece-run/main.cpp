// sentencepiece-run MODEL
//
// Reads one JSON string per line on standard input and prints the piece ids that the synthesis
// tokenizer gives for it as a JSON array on its own line. A line that is not a JSON string prints
// null, an error on standard error, and makes the exit status 1; the other lines still run.
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sentencepiece-run MODEL < lines\n";
        return 2;
    }
    // Read and checked as the synthesis reads its tokenizer.
    std::shared_ptr<const sonaric::SentencePieceTokenizer> tokenizer;
    try {
        tokenizer = sonaric::PocketTtsConstantsLoader::loadTokenizer(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "sentencepiece-run: " << argv[1] << ": " << e.what() << "\n";
        return 2;
    }
    int status = 0;
    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        try {
            std::cout << nlohmann::json(tokenizer->encode(nlohmann::json::parse(line).get<std::string>())).dump() << "\n";
        } catch (const std::exception& e) {
            std::cerr << "sentencepiece-run: line " << number << ": " << e.what() << "\n";
            std::cout << "null\n";
            status = 1;
        }
    }
    return status;
}

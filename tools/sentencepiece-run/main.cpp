// sentencepiece-run MODEL
//
// Reads one JSON string per line on standard input and prints the piece ids that the synthesis
// tokenizer gives for it as a JSON array on its own line. A line that is not a JSON string prints
// null, an error on standard error, and makes the exit status 1; the other lines still run.
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"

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
        std::string error;
        try {
            const auto input = foundation::JsonReading::parse(line, "line " + std::to_string(number));
            std::cout << nlohmann::json(tokenizer->encode(input.get<std::string>())).dump() << "\n";
            continue;
        } catch (const foundation::JsonReadingError& e) {
            error = e.reason();
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::cerr << "sentencepiece-run: line " << number << ": " << error << "\n";
        std::cout << "null\n";
        status = 1;
    }
    return status;
}

// tokenizer-run TOKENIZER_DIR [--decode]
//
// Reads one JSON value per line on standard input. Without --decode each line is a JSON string
// and the output line is the JSON array of its token ids (added tokens recognised, no chat
// template). With --decode each line is a JSON array of ids and the output line is the JSON string
// they decode to. A line that cannot be handled prints an error on standard error and makes the
// exit status 1; the remaining lines are still processed.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/Tokenizers/Tokenizer.hpp"

int main(int argc, char** argv) {
    std::string folder;
    bool decode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--decode") decode = true;
        else if (folder.empty()) folder = argument;
        else folder.clear(), i = argc;
    }
    if (folder.empty()) {
        std::cerr << "usage: tokenizer-run TOKENIZER_DIR [--decode] < lines\n";
        return 2;
    }
    std::shared_ptr<tokenizers::Tokenizer> tokenizer;
    try {
        tokenizer = tokenizers::Tokenizer::load(folder);
    } catch (const std::exception& e) {
        std::cerr << "tokenizer-run: " << e.what() << "\n";
        return 2;
    }
    int status = 0;
    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        std::string error;
        try {
            const auto input = foundation::JsonReading::parse(line, "line " + std::to_string(number));
            if (decode) {
                const auto text = tokenizer->decode(input.get<std::vector<std::int32_t>>());
                std::cout << nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            } else {
                std::cout << nlohmann::json(tokenizer->encode(input.get<std::string>())).dump() << "\n";
            }
            continue;
        } catch (const foundation::JsonReadingError& e) {
            error = e.reason();
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::cerr << "tokenizer-run: line " << number << ": " << error << "\n";
        std::cout << "null\n";
        status = 1;
    }
    return status;
}

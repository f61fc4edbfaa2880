#include "Platform/Foundation/JsonReading.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

namespace foundation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReadingTests, LimitsAreCheckedWhileParsingAndErrorsNameTheSourceBriefly) {
    const JsonLimits limits{256 << 10, 8};
    using enum JsonReadingError::Case;
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // a part of the reason, or none when the text is read
        JsonReadingError::Case errorCase = notJson;
    };
    const std::vector<Case> cases{
        {"nesting at the limit", nested(8), std::nullopt},
        {"object nesting at the limit", "{\"a\":{\"b\":" + nested(6) + "}}", std::nullopt},
        {"one level too deep", nested(9), "nested more than 8 levels", tooDeep},
        {"far too deep", "{\"a\":" + nested(100000) + "}", "nested more than 8 levels", tooDeep},
        {"just within the size", "\"" + std::string((256 << 10) - 2, 'x') + "\"", std::nullopt},
        {"one byte too large", "\"" + std::string((256 << 10) - 1, 'x') + "\"", "more than the 256 KB", tooLarge},
        // Brackets inside strings are text, whatever the escapes around them.
        {"brackets in strings and keys", "{\"{[{[\":" + nested(7) + ",\"b\":[\"[[[[[[[[[\"]}", std::nullopt},
        {"an escaped quote keeps the string open", R"([["\"[[[[[[[[[[\" ]]]]"]])", std::nullopt},
        {"an escaped backslash ends the string", R"(["\\",)" + nested(8) + "]", "nested more than 8 levels", tooDeep},
        {"brackets in a string never closed", "[\"" + std::string(20, '['), "not valid JSON", notJson},
        {"not JSON", "{\"a\": tru", "not valid JSON", notJson},
        {"a long bad token", "\"" + std::string(900, 'y') + "\x01\"", "not valid JSON", notJson},
        // The parser would take a NUL for the end of the text and drop the rest unread.
        {"text after a NUL after a value", "{\"a\":1}" + std::string(1, '\0') + "{\"a\":2,\"b\":[[[",
         "a NUL byte at byte 8 with text after it", notJson},
        {"a NUL starts the text", std::string(100, '\0'), "it starts with a NUL byte", notJson},
        {"a NUL then JSON", std::string(1, '\0') + "{\"a\":1}", "it starts with a NUL byte", notJson},
        {"a value padded with NULs", "{\"a\":1}" + std::string(3, '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            JsonReading::parse(c.text, "/models/tokenizer.json", limits);
            EXPECT_FALSE(c.error) << c.name << ": read";
        } catch (const JsonReadingError& e) {
            ASSERT_TRUE(c.error) << c.name << ": " << e.what();
            EXPECT_EQ(e.errorCase(), c.errorCase) << c.name;
            EXPECT_EQ(e.source(), "/models/tokenizer.json") << c.name;
            EXPECT_THAT(e.what(), HasSubstr("/models/tokenizer.json: ")) << c.name;
            EXPECT_THAT(e.reason(), HasSubstr(*c.error)) << c.name;
            EXPECT_LT(std::string(e.what()).size(), 300u) << c.name;
        }
    }
}

TEST(JsonReadingTests, FilesAreCheckedForSizeBeforeTheyAreRead) {
    const fs::path folder = fs::temp_directory_path() / ("json-reading-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    std::ofstream(folder / "small.json") << R"({"a": [1, 2]})";
    std::ofstream(folder / "large.json") << "[" << std::string(2000, ' ') << "]";

    EXPECT_EQ(JsonReading::readFile(folder / "small.json", {100, 4}), (nlohmann::json{{"a", {1, 2}}}));
    fs::create_directories(folder / "folder.json");
    const std::pair<const char*, JsonReadingError::Case> failures[] = {
        {"large.json", JsonReadingError::Case::tooLarge},
        {"missing.json", JsonReadingError::Case::unreadable},
        {"folder.json", JsonReadingError::Case::unreadable},
    };
    for (const auto& [name, errorCase] : failures) {
        try {
            JsonReading::readFile(folder / name, {100, 4});
            ADD_FAILURE() << name << ": read";
        } catch (const JsonReadingError& e) {
            EXPECT_EQ(e.errorCase(), errorCase) << name;
            EXPECT_EQ(e.source(), (folder / name).string());
            EXPECT_EQ(e.what(), e.source() + ": " + e.reason());
        }
    }
    fs::remove_all(folder);
}

TEST(JsonReadingTests, ExcerptsAreShortWhateverTheValue) {
    EXPECT_EQ(JsonReading::excerpt(nlohmann::json{{"type", "BPE"}}), R"({"type":"BPE"})");
    for (const nlohmann::json& value : {nlohmann::json(std::string(100000, 'z')), nlohmann::json(std::vector<int>(50000, 7))}) {
        const auto text = JsonReading::excerpt(value, 20);
        EXPECT_LE(text.size(), 20u + std::string("…").size());
        EXPECT_THAT(text, ::testing::EndsWith("…"));
    }
}

}  // namespace
}  // namespace foundation

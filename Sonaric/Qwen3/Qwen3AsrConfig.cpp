#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"

#include <algorithm>
#include <cctype>

namespace sonaric {

namespace {

struct LanguageRow {
    Qwen3AsrConfig::Language language;
    std::string_view code;
    std::string_view name;
    std::vector<std::int32_t> ownIds;
};

const std::vector<LanguageRow>& languageRows() {
    using L = Qwen3AsrConfig::Language;
    static const std::vector<LanguageRow> rows{
        {L::chinese, "zh", "Chinese", {8449}},          {L::english, "en", "English", {6364}},
        {L::cantonese, "yue", "Cantonese", {56782, 26730}}, {L::arabic, "ar", "Arabic", {17900}},
        {L::german, "de", "German", {6581}},            {L::french, "fr", "French", {8620}},
        {L::spanish, "es", "Spanish", {14610}},         {L::portuguese, "pt", "Portuguese", {42322}},
        {L::indonesian, "id", "Indonesian", {66986}},   {L::italian, "it", "Italian", {15333}},
        {L::korean, "ko", "Korean", {15791}},           {L::russian, "ru", "Russian", {10479}},
        {L::thai, "th", "Thai", {40764}},               {L::vietnamese, "vi", "Vietnamese", {48416}},
        {L::japanese, "ja", "Japanese", {11411}},       {L::turkish, "tr", "Turkish", {38703}},
        {L::hindi, "hi", "Hindi", {43083}},             {L::malay, "ms", "Malay", {80985}},
        {L::dutch, "nl", "Dutch", {19227}},             {L::swedish, "sv", "Swedish", {54259}},
        {L::danish, "da", "Danish", {39093}},           {L::finnish, "fi", "Finnish", {56391}},
        {L::polish, "pl", "Polish", {34827}},           {L::czech, "cs", "Czech", {51728}},
        {L::filipino, "fil", "Filipino", {66847}},      {L::persian, "fa", "Persian", {59181}},
        {L::greek, "el", "Greek", {18173}},             {L::hungarian, "hu", "Hungarian", {57751}},
        {L::macedonian, "mk", "Macedonian", {17067, 103881}}, {L::romanian, "ro", "Romanian", {56949}},
    };
    return rows;
}

const LanguageRow& rowOf(Qwen3AsrConfig::Language language) {
    return languageRows()[static_cast<std::size_t>(language)];
}

std::string lowerCased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

const std::set<std::int64_t>& Qwen3AsrConfig::eosTokenIds() {
    static const std::set<std::int64_t> ids{imEndTokenId, endOfTextTokenId};
    return ids;
}

const std::array<Qwen3AsrConfig::Language, 30>& Qwen3AsrConfig::allLanguages() {
    static const std::array<Language, 30> all = [] {
        std::array<Language, 30> result{};
        for (std::size_t i = 0; i < result.size(); ++i) result[i] = languageRows()[i].language;
        return result;
    }();
    return all;
}

std::string_view Qwen3AsrConfig::rawValue(Language language) { return rowOf(language).code; }

std::string_view Qwen3AsrConfig::englishName(Language language) { return rowOf(language).name; }

std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::languageFromRawValue(std::string_view code) {
    for (const auto& row : languageRows())
        if (row.code == code) return row.language;
    return std::nullopt;
}

std::optional<Qwen3AsrConfig::Language> Qwen3AsrConfig::languageFromName(std::string_view name) {
    const std::string lowered = lowerCased(name);
    if (auto byCode = languageFromRawValue(lowered)) return byCode;
    for (const auto& row : languageRows())
        if (lowerCased(row.name) == lowered) return row.language;
    return std::nullopt;
}

const std::unordered_map<Qwen3AsrConfig::Language, std::vector<std::int32_t>>& Qwen3AsrConfig::languageHintTokens() {
    static const auto table = [] {
        std::unordered_map<Language, std::vector<std::int32_t>> result;
        for (const auto& row : languageRows()) {
            std::vector<std::int32_t> ids{3246, 56541, 279, 7461, 311};
            ids.insert(ids.end(), row.ownIds.begin(), row.ownIds.end());
            ids.insert(ids.end(), {1467, 13});
            result.emplace(row.language, std::move(ids));
        }
        return result;
    }();
    return table;
}

}  // namespace sonaric

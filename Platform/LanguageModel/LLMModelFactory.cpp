#include "Platform/LanguageModel/LLMModelFactory.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"
#include "Platform/LanguageModel/Qwen2Model.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace languagemodel {

LLMModelFactory& LLMModelFactory::shared() {
    static LLMModelFactory factory;
    return factory;
}

std::shared_ptr<ModelContainer> LLMModelFactory::loadContainer(HubClient& hub, const ModelConfiguration& configuration,
                                                               const Progress& progress) const {
    if (configuration.directory) return loadContainer(configuration, *configuration.directory);
    const auto folder = hub.snapshot(configuration.id, configuration.revision, {"*.safetensors", "*.json"},
                                     [&](std::size_t done, std::size_t count) {
                                         if (progress && count > 0) progress(static_cast<double>(done) / count);
                                     });
    return loadContainer(configuration, folder);
}

std::shared_ptr<ModelContainer> LLMModelFactory::loadContainer(const ModelConfiguration& configuration,
                                                               const std::filesystem::path& folder) const {
    auto model = Qwen2Model::load(folder);
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer = tokenizers::Tokenizer::load(folder);

    // End tokens: the model's own (generation_config.json over config.json), the tokenizer's end
    // token, and any the caller adds.
    std::set<std::int32_t> eos = model->configuration().eosTokenIds;
    const auto generationConfig = folder / "generation_config.json";
    if (std::error_code error; std::filesystem::is_regular_file(generationConfig, error)) {
        try {
            const auto json = foundation::JsonReading::readFile(generationConfig);
            if (!json.is_object()) {
                throw LanguageModelError(LanguageModelError::Kind::invalidFile, generationConfig.string() + ": not a JSON object");
            }
            const auto ids = json.value("eos_token_id", nlohmann::json());
            if (ids.is_number_integer() || ids.is_array()) {
                eos.clear();
                if (ids.is_number_integer()) eos.insert(ids.get<std::int32_t>());
                for (const auto& id : ids.is_array() ? ids : nlohmann::json::array()) {
                    if (id.is_number_integer()) eos.insert(id.get<std::int32_t>());
                }
            }
        } catch (const foundation::JsonReadingError& e) {
            throw LanguageModelError(LanguageModelError::Kind::invalidFile, e.what());
        } catch (const nlohmann::json::exception& e) {
            throw LanguageModelError(LanguageModelError::Kind::invalidFile, generationConfig.string() + ": " + e.what());
        }
    }
    if (const auto id = tokenizer->eosTokenId()) eos.insert(*id);
    for (const auto& text : configuration.extraEOSTokens) {
        if (const auto id = tokenizer->tokenId(text)) eos.insert(*id);
    }
    if (eos.empty()) {
        throw LanguageModelError(LanguageModelError::Kind::invalidFile, "the model names no end-of-sequence token");
    }
    return std::make_shared<ModelContainer>(configuration, std::move(model), std::move(tokenizer), std::move(eos));
}

}  // namespace languagemodel

#include "Platform/LanguageModel/Qwen2Configuration.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace languagemodel {
namespace {

void addIds(const nlohmann::json& value, std::set<std::int32_t>& ids) {
    if (value.is_number_integer()) ids.insert(value.get<std::int32_t>());
    else if (value.is_array()) {
        for (const auto& v : value) {
            if (v.is_number_integer()) ids.insert(v.get<std::int32_t>());
        }
    }
}

}  // namespace

Qwen2Configuration Qwen2Configuration::load(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw LanguageModelError(LanguageModelError::Kind::fileNotFound, path.string());
    nlohmann::json json;
    try {
        json = foundation::JsonReading::readFile(path);
    } catch (const foundation::JsonReadingError& e) {
        throw LanguageModelError(LanguageModelError::Kind::invalidFile, e.what());
    }
    auto invalid = [&](const std::string& why) {
        return LanguageModelError(LanguageModelError::Kind::invalidFile, path.string() + ": " + why);
    };
    if (!json.is_object()) throw invalid("not a JSON object");
    const auto type = json.find("model_type");
    if (type == json.end() || !type->is_string()) throw invalid("\"model_type\" is missing or not a string");
    if (*type != "qwen2") {
        throw LanguageModelError(LanguageModelError::Kind::unsupportedModel,
                                 "model_type " + foundation::JsonReading::excerpt(*type));
    }

    Qwen2Configuration config;
    auto positive = [&](const char* key, std::optional<int> fallback = std::nullopt) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) {
            if (fallback) return *fallback;
            throw invalid(std::string("\"") + key + "\" is missing");
        }
        constexpr std::int64_t largest = 1 << 24;
        // A whole number too large for this runtime is no malformed one: say which it is.
        if (found->is_number() && found->get<double>() > static_cast<double>(largest)) {
            throw invalid(std::string("\"") + key + "\" is " + foundation::JsonReading::excerpt(*found) +
                          ", more than the largest this runtime accepts (" + std::to_string(largest) + ")");
        }
        if (!found->is_number_integer() || found->get<std::int64_t>() <= 0) {
            throw invalid(std::string("\"") + key + "\" is not a positive integer");
        }
        return found->get<int>();
    };
    try {
        config.hiddenSize = positive("hidden_size");
        config.layerCount = positive("num_hidden_layers");
        config.intermediateSize = positive("intermediate_size");
        config.attentionHeads = positive("num_attention_heads");
        config.keyValueHeads = positive("num_key_value_heads", config.attentionHeads);
        config.vocabularySize = positive("vocab_size");
        config.maxPositionEmbeddings = positive("max_position_embeddings", 32768);
        config.rmsNormEps = json.value("rms_norm_eps", 1e-6f);
        config.ropeTheta = json.value("rope_theta", 1000000.0);
        if (json.contains("tie_word_embeddings") && json["tie_word_embeddings"].is_boolean()) {
            config.tieWordEmbeddings = json["tie_word_embeddings"].get<bool>();
        }
        if (config.hiddenSize % config.attentionHeads != 0) throw invalid("hidden_size is not a multiple of num_attention_heads");
        if (config.attentionHeads % config.keyValueHeads != 0) {
            throw invalid("num_attention_heads is not a multiple of num_key_value_heads");
        }
        config.headDimension = config.hiddenSize / config.attentionHeads;
        if (config.headDimension % 2 != 0) throw invalid("the head dimension is odd");
        if (!(config.rmsNormEps >= 0.0f) || !(config.ropeTheta > 0.0)) throw invalid("rms_norm_eps or rope_theta out of range");

        const auto scaling = json.value("rope_scaling", nlohmann::json());
        if (scaling.is_object()) {
            const std::string kind = scaling.value("type", scaling.value("rope_type", ""));
            const double factor = scaling.value("factor", 1.0);
            if (kind == "linear" && factor > 0) config.ropeScale = 1.0 / factor;
            else if (kind != "default") {
                throw LanguageModelError(LanguageModelError::Kind::unsupportedModel, "rope_scaling \"" + kind + "\"");
            }
        }

        const auto quantization = json.contains("quantization") ? json["quantization"] : json.value("quantization_config", nlohmann::json());
        if (quantization.is_object()) {
            auto read = [&](const nlohmann::json& object) {
                Quantization q;
                q.groupSize = object.value("group_size", 64);
                q.bits = object.value("bits", 4);
                if (object.value("mode", "affine") != "affine") {
                    throw LanguageModelError(LanguageModelError::Kind::unsupportedModel, "quantization mode " + foundation::JsonReading::excerpt(object["mode"]));
                }
                if (q.groupSize <= 0 || (q.bits != 2 && q.bits != 4 && q.bits != 8)) {
                    throw LanguageModelError(LanguageModelError::Kind::unsupportedModel,
                                             "quantization with " + std::to_string(q.bits) + " bits and groups of " +
                                                 std::to_string(q.groupSize));
                }
                return q;
            };
            config.quantization = read(quantization);
            for (const auto& [key, value] : quantization.items()) {
                if (value.is_object()) config.quantizationOverrides[key] = read(value);
                else if (value.is_boolean() && !value.get<bool>()) config.quantizationOverrides[key] = std::nullopt;
            }
        }
        addIds(json.value("eos_token_id", nlohmann::json()), config.eosTokenIds);
    } catch (const nlohmann::json::exception& e) {
        throw invalid(e.what());
    }
    return config;
}

}  // namespace languagemodel

#include "Murmly/Engines/STTModel.hpp"

namespace murmly {

const std::vector<std::string>& STTModel::parakeetLanguages() {
    static const std::vector<std::string> languages{"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ro",
                                                    "sv", "da", "fi", "no", "cs", "sk", "hu", "hr", "sl",
                                                    "bg", "uk", "el", "lt", "lv", "et", "ca", "eu"};
    return languages;
}

const STTModel& STTModel::parakeetTdt() {
    // The id stays as it is, since it keys the download state; the model that runs, and so the
    // name shown, is the 25-language v3 model in the toolkit's folder. It is built in only when
    // the installation ships it (the model manager decides); otherwise it is fetched.
    static const STTModel model{"parakeet-tdt-v2", "Parakeet TDT v3", STTEngineType::parakeet, 640'000'000,
                                parakeetLanguages(), false, false};
    return model;
}

const STTModel& STTModel::whisperLargeV3Turbo() {
    static const STTModel model{"whisper-large-v3-turbo", "Whisper Large v3 Turbo", STTEngineType::whisper,
                                1'600'000'000, {}, false, false};
    return model;
}

const std::vector<STTModel>& STTModel::catalogue() {
    static const std::vector<STTModel> models{parakeetTdt(), whisperLargeV3Turbo()};
    return models;
}

}  // namespace murmly

#include "Murmly/Engines/STTEngineRegistry.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/ParakeetEngine.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Engines/WhisperEngine.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace murmly {

std::unique_ptr<STTEngineRegistry> STTEngineRegistry::withStandardEngines(ModelManager& models,
                                                                          foundation::UserDefaults& defaults,
                                                                          QObject* parent) {
    auto parakeet = std::make_shared<ParakeetEngine>([&models] { models.waitForBundledInstall(); },
                                                     [&models] { return models.parakeetModelPresent(); });
    auto whisper = std::make_shared<WhisperEngine>([&models](const std::string& id) { return models.whisperModelPath(id); });
    return std::make_unique<STTEngineRegistry>(std::move(parakeet), std::move(whisper), defaults, parent);
}

STTEngineRegistry::STTEngineRegistry(std::shared_ptr<STTEngine> parakeet, std::shared_ptr<STTEngine> whisper,
                                     foundation::UserDefaults& defaults, QObject* parent)
    : QObject(parent), parakeet_(std::move(parakeet)), whisper_(std::move(whisper)), defaults_(defaults) {
    activeEngineType_ = Settings::read(defaults_, Settings::selectedSTTEngine) == rawValue(STTEngineType::whisper) ? STTEngineType::whisper
                                                                              : STTEngineType::parakeet;
}

void STTEngineRegistry::setActiveEngineType(STTEngineType type) {
    const bool changed = type != activeEngineType_;
    activeEngineType_ = type;
    Settings::write(defaults_, Settings::selectedSTTEngine, rawValue(type));
    if (changed) emit activeEngineTypeChanged();
}

STTEngine& STTEngineRegistry::engine(STTEngineType type) const {
    return type == STTEngineType::whisper ? *whisper_ : *parakeet_;
}

std::string STTEngineRegistry::modelId(STTEngineType type) {
    return type == STTEngineType::whisper ? STTModel::whisperLargeV3Turbo().id : STTModel::parakeetTdt().id;
}

void STTEngineRegistry::loadActiveEngine(std::stop_token stop) {
    const STTEngineType type = activeEngineType_;
    engine(type).loadModel(modelId(type), stop);
}

}  // namespace murmly

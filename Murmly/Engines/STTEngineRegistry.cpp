#include "Murmly/Engines/STTEngineRegistry.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Engines/ParakeetEngine.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Engines/WhisperEngine.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QCoreApplication>

namespace murmly {

STTEngineRegistry& STTEngineRegistry::shared() {
    static STTEngineRegistry* registry = [] {
        auto* made = new STTEngineRegistry(std::make_shared<ParakeetEngine>(), std::make_shared<WhisperEngine>(),
                                           foundation::UserDefaults::standard());
        if (QCoreApplication::instance() && made->thread() != QCoreApplication::instance()->thread()) {
            made->moveToThread(QCoreApplication::instance()->thread());
        }
        return made;
    }();
    return *registry;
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

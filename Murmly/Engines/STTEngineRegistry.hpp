#pragma once

#include "Murmly/Engines/STTEngine.hpp"
#include "Murmly/Engines/STTEngineType.hpp"

#include <QObject>

#include <memory>
#include <stop_token>
#include <string>

namespace foundation {
class UserDefaults;
}

namespace murmly {

class ModelManager;

// Owns both speech engines and the user's choice between them ("selectedSTTEngine"). The choice
// is read and written on the GUI thread; loading and transcribing block and run on workers.
class STTEngineRegistry : public QObject {
    Q_OBJECT

public:
    // A registry with the Parakeet and Whisper engines, which find their models through `models`
    // (the Parakeet engine waits for its install of the shipped model before the first load).
    static std::unique_ptr<STTEngineRegistry> withStandardEngines(ModelManager& models, foundation::UserDefaults& defaults,
                                                                  QObject* parent = nullptr);

    // Reads the choice: exactly "whisper" selects Whisper, anything else Parakeet. Writes nothing.
    STTEngineRegistry(std::shared_ptr<STTEngine> parakeet, std::shared_ptr<STTEngine> whisper,
                      foundation::UserDefaults& defaults, QObject* parent = nullptr);

    STTEngine& parakeet() const { return *parakeet_; }
    STTEngine& whisper() const { return *whisper_; }

    STTEngineType activeEngineType() const { return activeEngineType_; }
    // Stores the choice and writes it to the settings every time; notifies only on a change.
    // Loads and frees nothing.
    void setActiveEngineType(STTEngineType type);
    STTEngine& activeEngine() const { return engine(activeEngineType_); }
    STTEngine& engine(STTEngineType type) const;
    // The catalogue id an engine is loaded with.
    static std::string modelId(STTEngineType type);

    // Loads the model of the active engine; the engine's errors pass through unchanged. Blocks:
    // call it off the GUI thread (it reads the choice once, at the start). A stop request ends a
    // model download early with the toolkit's cancellation error (foundation::HttpError, cancelled).
    void loadActiveEngine(std::stop_token stop = {});

signals:
    void activeEngineTypeChanged();

private:
    std::shared_ptr<STTEngine> parakeet_;
    std::shared_ptr<STTEngine> whisper_;
    foundation::UserDefaults& defaults_;
    STTEngineType activeEngineType_ = STTEngineType::parakeet;
};

}  // namespace murmly

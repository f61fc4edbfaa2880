#pragma once

#include "Murmly/Engines/STTEngine.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace sonaric {
class AsrManager;
}

namespace murmly {

// The default engine: the toolkit's offline Parakeet transducer recogniser over the v3 models in
// the toolkit's model folder, where the model manager installs the shipped copy.
class ParakeetEngine final : public STTEngine {
public:
    // The recogniser needs at least this many samples; shorter recordings are padded with silence.
    static constexpr std::size_t minimumSamples = 16000;

    // Runs `beforeLoad` before looking for the models. With `modelPresent`, a load without the
    // models fails at once with MurmlyError modelNotDownloaded instead of fetching them: the model
    // manager fetches them with progress the interface can show, and a dictation must not wait
    // unseen for a download of hundreds of megabytes.
    explicit ParakeetEngine(std::function<void()> beforeLoad, std::function<bool()> modelPresent = {});
    ~ParakeetEngine() override;

    std::string name() const override { return "Parakeet"; }
    STTEngineType engineType() const override { return STTEngineType::parakeet; }
    bool isModelLoaded() override { return loaded_.load(); }
    // Does nothing once loaded (the id is not used). Otherwise makes sure the models are present
    // (fetching them when they are not), loads them and sets up the recogniser; the toolkit's
    // errors pass through unchanged and nothing is kept, so the next call tries again. Two loads
    // at once run one after the other, and the second finds the models loaded.
    void loadModel(const std::string& modelId) override;
    // A stop request ends a fetch of the models (nothing unfinished is left as the model); the
    // wait for the shipped model's install, a local copy, is not cut short.
    void loadModel(const std::string& modelId, std::stop_token stop) override;
    // Throws MurmlyError modelNotDownloaded("Parakeet model") without a load. A recording shorter
    // than one second is padded with silence to one second; audioDuration counts only the samples
    // given. The language is reported as asked, "auto" as "en".
    TranscriptionResult transcribe(const std::vector<float>& samples, const std::string& language) override;

private:
    std::function<void()> beforeLoad_;
    std::function<bool()> modelPresent_;
    std::mutex mutex_;
    std::unique_ptr<sonaric::AsrManager> asrManager_;
    std::atomic<bool> loaded_{false};
};

}  // namespace murmly

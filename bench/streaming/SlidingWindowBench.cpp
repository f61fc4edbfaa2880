// The sliding-window recogniser with the streaming preset over the full-size Parakeet-shaped
// model set (random weights; written into a temporary folder and removed afterwards), fed 60 s
// of speech-like audio at real-time speed in 100 ms buffers. Reports for each window when its
// update arrived relative to the moment the last sample it needed was fed, how long it waited
// for the window before it, how long its recognition took and how much of that the four
// models' predictions in the Core ML interpreter took; then the delay of the last update after
// the last sample, and the peak memory.
//
//   sliding_window_bench [--seconds N] [--layers N] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "bench/support/TimedPredictionModel.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"

#include <array>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::TimedPredictionModel;

namespace {

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

/// The Parakeet window recogniser, noting when each window ran and its models' prediction times.
class TimedRecognizer final : public sonaric::StreamingChunkRecognizer {
public:
    struct Window {
        double started, ended;
        std::size_t samples;
        std::array<double, 4> modelSeconds;
    };

    TimedRecognizer(const sonaric::AsrModels& models, std::array<std::shared_ptr<TimedPredictionModel>, 4> timed)
        : timed_(std::move(timed)) {
        inner_.install(models);
    }

    void resetDecoderState(sonaric::AudioSource source) override { inner_.resetDecoderState(source); }
    sonaric::StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& window, sonaric::AudioSource source,
                                                           const std::vector<int>& previousTokens, bool isLastChunk) override {
        for (auto& model : timed_) model->take();
        Window w{now(), 0, window.size(), {}};
        auto result = inner_.transcribeStreamingChunk(window, source, previousTokens, isLastChunk);
        w.ended = now();
        for (std::size_t k = 0; k < timed_.size(); ++k) w.modelSeconds[k] = timed_[k]->take().first;
        std::lock_guard lock(mutex_);
        windows_.push_back(w);
        return result;
    }
    sonaric::ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                                      const std::vector<float>& confidences, double duration, double processingTime) const override {
        return inner_.assembleResult(tokenIds, frames, confidences, duration, processingTime);
    }
    std::string text(const std::vector<int>& tokenIds) const override { return inner_.text(tokenIds); }
    std::optional<std::int64_t> maximumWindowSamples() const override { return inner_.maximumWindowSamples(); }

    std::vector<Window> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    sonaric::WindowRecognizer inner_;
    std::array<std::shared_ptr<TimedPredictionModel>, 4> timed_;
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
};

}  // namespace

int main(int argc, char** argv) {
    benchsupport::FastConformerDimensions d;
    double totalSeconds = 60.0;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) totalSeconds = std::stod(argv[++k]);
        else if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: sliding_window_bench [--seconds N] [--layers N] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: sliding_window_bench [--seconds N] [--layers N] [--keep] [--help]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("sliding-window-bench-" + std::to_string(::getpid()));
    const fs::path folder = root / "parakeet-tdt-0.6b-v3-coreml";
    int status = 0;
    try {
        benchsupport::writeParakeetModelSet(folder, d);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        sonaric::AsrModels models = sonaric::AsrModels::load(folder, configuration);
        std::array<std::shared_ptr<TimedPredictionModel>, 4> timed;
        std::size_t k = 0;
        for (auto* model : {&models.preprocessor, &models.encoder, &models.decoder, &models.joint}) {
            timed[k] = std::make_shared<TimedPredictionModel>(*model);
            *model = timed[k++];
        }
        auto recognizer = std::make_shared<TimedRecognizer>(models, timed);
        const auto config = sonaric::StreamingAsrConfig::streaming();
        sonaric::StreamingAsrManager manager(config);
        auto updates = manager.transcriptionUpdates();
        manager.start(recognizer, sonaric::AudioSource::microphone);

        const std::vector<float> audio = benchsupport::speechLikeAudio(totalSeconds);
        const std::size_t piece = 1600;
        std::vector<double> arrivals;
        std::thread reader([&] {
            for (const auto& update : updates) {
                (void)update;
                arrivals.push_back(now());
            }
        });
        const auto start = Clock::now();
        auto next = start;
        std::vector<double> fedSeconds;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            std::vector<float> samples(audio.begin() + at, audio.begin() + std::min(audio.size(), at + piece));
            auto format = audio::AudioFormat::makeStandard(16000, 1);
            auto buffer = audio::AudioPCMBuffer::make(*format, static_cast<audio::AudioFrameCount>(samples.size()));
            std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
            buffer->setFrameLength(static_cast<audio::AudioFrameCount>(samples.size()));
            manager.streamAudio(*buffer);
            fedSeconds.push_back(now());
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        const double lastSampleFed = fedSeconds.back();
        const auto cpuBefore = std::clock();
        manager.finish();
        const double finished = now();
        manager.cancel();
        reader.join();
        // Window w needs audio up to (w + 1) x chunk + right (13 s, 24 s, 35 s ...); the flush
        // windows need the last sample.
        const auto s = config.validatedSamples();
        std::printf("%.0f s fed at real-time speed in 100 ms buffers; %zu updates; %d interpreter threads; load ",
                    totalSeconds, arrivals.size(), compute::ThreadPool::shared().threads());
        std::printf("%s\n", benchsupport::loadAverage().c_str());
        const auto windows = recognizer->windows();
        double recognition = 0, interpreter = 0;
        for (std::size_t w = 0; w < arrivals.size() && w < windows.size(); ++w) {
            const std::int64_t needed = std::min<std::int64_t>(static_cast<std::int64_t>((w + 1) * s.chunk + s.right),
                                                               static_cast<std::int64_t>(audio.size()));
            const std::size_t pieceIndex = std::min(fedSeconds.size() - 1, static_cast<std::size_t>((needed + piece - 1) / piece) - 1);
            const auto& window = windows[w];
            const double predictions = window.modelSeconds[0] + window.modelSeconds[1] + window.modelSeconds[2] + window.modelSeconds[3];
            recognition += window.ended - window.started;
            interpreter += predictions;
            std::printf("  window %zu (%.2f s of audio, needs %.2f s fed): update %.3f s after it was fed; waited %.3f s behind "
                        "the window before; recognition %.3f s, of it predictions %.3f s (preprocessor %.3f, encoder %.3f, "
                        "prediction network %.3f, joint %.3f)\n",
                        w, window.samples / 16000.0, needed / 16000.0, arrivals[w] - fedSeconds[pieceIndex],
                        std::max(0.0, window.started - fedSeconds[pieceIndex]), window.ended - window.started, predictions,
                        window.modelSeconds[0], window.modelSeconds[1], window.modelSeconds[2], window.modelSeconds[3]);
        }
        std::printf("recognition %.3f s in all, %.1f%% of it in the models' predictions\n", recognition,
                    recognition > 0 ? 100.0 * interpreter / recognition : 0.0);
        std::printf("last update %.3f s after the last sample (goal <= 1.0 s); finish returned %.3f s after it; "
                    "CPU time in finish %.2f s; peak memory %.2f GB\n",
                    arrivals.empty() ? -1.0 : arrivals.back() - lastSampleFed, finished - lastSampleFed,
                    static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, benchsupport::peakMemoryGB());
    } catch (const std::exception& error) {
        std::cerr << "sliding_window_bench: " << error.what() << "\n";
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}

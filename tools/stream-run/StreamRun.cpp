// Feeds an audio file (any format the audio platform reads) to one of the streaming recognisers
// in pieces of 100 ms of the file's own format, and prints every update as one JSON line, then
// the final text.
//
//   stream-run window PARAKEET_FOLDER AUDIO [--preset default|streaming] [--realtime]
//                     [--vocabulary FILE --ctc CTC_FOLDER]
//     (PARAKEET_FOLDER: a "parakeet-tdt-0.6b-v3-coreml" model folder; with a custom vocabulary,
//     ".json" the JSON form and anything else the simple form, confirmed windows are rescored
//     over the CTC models and tokenizer of CTC_FOLDER)
//   stream-run eou EOU_FOLDER AUDIO [--chunk 160|320|1600] [--debounce MS] [--realtime]
//
// Lines: {"type":"update","text":...,"confirmed":...,"confidence":...,"time":seconds of audio fed}
// for the sliding-window recogniser; {"type":"partial"|"endOfUtterance","text":...,"time":...} for
// the end-of-utterance recogniser; finally {"type":"final","text":...}.

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: stream-run window PARAKEET_FOLDER AUDIO [--preset default|streaming] [--realtime]\n"
                 "                         [--vocabulary FILE --ctc CTC_FOLDER]\n"
                 "       stream-run eou EOU_FOLDER AUDIO [--chunk 160|320|1600] [--debounce MS] [--realtime]\n"
                 "  --realtime  wait 100 ms between pieces, as a live source would\n");
}

std::mutex printLock;

void print(const nlohmann::json& line) {
    std::lock_guard lock(printLock);
    std::cout << line.dump() << std::endl;
}

/// Calls `piece` with consecutive 100 ms buffers of the file, in the file's processing format.
template <typename Piece>
void readPieces(const std::filesystem::path& path, bool realtime, Piece piece) {
    audio::AudioFile file(path);
    const auto frames = static_cast<audio::AudioFrameCount>(std::max(1.0, file.processingFormat().sampleRate() / 10));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        auto buffer = audio::AudioPCMBuffer::make(file.processingFormat(), frames);
        if (!buffer) throw std::runtime_error("cannot make a buffer for " + file.processingFormat().description());
        file.read(*buffer);
        if (buffer->frameLength() == 0) return;
        piece(*buffer, static_cast<double>(buffer->frameLength()) / file.processingFormat().sampleRate());
        if (realtime) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }
}

/// The vocabulary file with CTC token ids for the terms that have none (terms the tokenizer
/// cannot encode are dropped), as the streaming recogniser's boosting takes it.
sonaric::CustomVocabularyContext vocabularyWithCtcIds(const std::filesystem::path& file, const std::filesystem::path& ctcFolder) {
    auto vocabulary = file.extension() == ".json" ? sonaric::CustomVocabularyContext::load(file)
                                                  : sonaric::CustomVocabularyContext::loadFromSimpleFormat(file);
    const auto tokenizer = sonaric::CtcTokenizer::load(ctcFolder);
    std::vector<sonaric::CustomVocabularyTerm> terms;
    for (auto& term : vocabulary.terms) {
        if (!term.ctcTokenIds) {
            auto ids = tokenizer->encode(term.text);
            if (ids.empty()) continue;
            term.ctcTokenIds = std::move(ids);
        }
        terms.push_back(std::move(term));
    }
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

int runWindow(const std::filesystem::path& models, const std::filesystem::path& audioPath, const std::string& preset, bool realtime,
              const std::filesystem::path& vocabularyFile, const std::filesystem::path& ctcFolder) {
    const auto config = preset == "default" ? sonaric::StreamingAsrConfig::makeDefault() : sonaric::StreamingAsrConfig::streaming();
    sonaric::StreamingAsrManager manager(config);
    if (!vocabularyFile.empty()) {
        const auto ctc = sonaric::CtcModels::loadDirect(ctcFolder, sonaric::CtcModelVariant::ctc110m);
        const auto vocabulary = vocabularyWithCtcIds(vocabularyFile, ctcFolder);
        vocabulary.checkCtcTokenIds(ctc.vocabulary.size(), vocabularyFile.string());
        manager.configureVocabularyBoosting(vocabulary, ctc);
    }
    auto updates = manager.transcriptionUpdates();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    manager.start(sonaric::AsrModels::load(models, configuration), sonaric::AudioSource::microphone);
    std::atomic<double> fed{0};
    std::thread printer([&] {
        for (const auto& update : updates) {
            print({{"type", "update"}, {"text", update.text}, {"confirmed", update.isConfirmed},
                   {"confidence", update.confidence}, {"time", fed.load()}, {"tokens", update.tokenIds.size()}});
        }
    });
    readPieces(audioPath, realtime, [&](const audio::AudioPCMBuffer& buffer, double seconds) {
        manager.streamAudio(buffer);
        fed = fed + seconds;
    });
    const std::string text = manager.finish();
    manager.cancel();   // ends the update stream
    printer.join();
    print({{"type", "final"}, {"text", text}});
    return 0;
}

int runEou(const std::filesystem::path& models, const std::filesystem::path& audioPath, int chunk, int debounce, bool realtime) {
    const auto size = chunk == 1600 ? sonaric::StreamingChunkSize::ms1600
                      : chunk == 320 ? sonaric::StreamingChunkSize::ms320
                                     : sonaric::StreamingChunkSize::ms160;
    sonaric::StreamingEouAsrManager manager({}, size, debounce);
    manager.loadModels(models);
    double fed = 0;
    manager.setPartialCallback([&](const std::string& text) { print({{"type", "partial"}, {"text", text}, {"time", fed}}); });
    manager.setEouCallback([&](const std::string& text) { print({{"type", "endOfUtterance"}, {"text", text}, {"time", fed}}); });
    readPieces(audioPath, realtime, [&](const audio::AudioPCMBuffer& buffer, double seconds) {
        fed += seconds;
        manager.process(buffer);
    });
    print({{"type", "final"}, {"text", manager.finish()}, {"endOfUtterance", manager.eouDetected()}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        usage();
        return 2;
    }
    const std::string mode = argv[1];
    std::string preset = "streaming";
    int chunk = 160;
    int debounce = 1280;
    bool realtime = false;
    std::filesystem::path vocabulary, ctc;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--realtime") {
            realtime = true;
        } else if (option == "--preset" && i + 1 < argc) {
            preset = argv[++i];
        } else if (option == "--chunk" && i + 1 < argc) {
            chunk = std::atoi(argv[++i]);
        } else if (option == "--vocabulary" && i + 1 < argc) {
            vocabulary = argv[++i];
        } else if (option == "--ctc" && i + 1 < argc) {
            ctc = argv[++i];
        } else if (option == "--debounce" && i + 1 < argc) {
            debounce = std::atoi(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    if ((mode != "window" && mode != "eou") || (preset != "default" && preset != "streaming") ||
        (chunk != 160 && chunk != 320 && chunk != 1600) || debounce < 0 || vocabulary.empty() != ctc.empty() ||
        (!vocabulary.empty() && mode != "window")) {
        usage();
        return 2;
    }
    try {
        return mode == "window" ? runWindow(argv[2], argv[3], preset, realtime, vocabulary, ctc) : runEou(argv[2], argv[3], chunk, debounce, realtime);
    } catch (const audio::AudioError& error) {
        std::fprintf(stderr, "stream-run: %s\n", error.description().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "stream-run: %s\n", error.what());
    }
    return 1;
}

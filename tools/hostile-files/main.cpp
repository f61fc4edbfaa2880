// Mutation testing of every reader of outside files: the committed fixtures of each format are
// damaged a bounded number of times with a fixed seed and handed to the reader, which must either
// accept the file or refuse it with one of the program's errors, in bounded time and memory.

#include "Mutator.hpp"

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/LanguageModel/Qwen2Configuration.hpp"
#include "Platform/LanguageModel/SafeTensorsFile.hpp"
#include "Platform/Persistence/ModelContainer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Sonaric/Diarizer/SpeakerManager.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the address-space limit below cannot be used: the resident size is
// bounded instead, and a huge allocation returns nothing (std::bad_alloc) instead of aborting.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=4096:allocator_may_return_null=1"; }
#endif
// An undefined-behaviour report ends the run like a crash, so that it cannot pass unnoticed.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fs = std::filesystem;
using namespace hostilefiles;

namespace {

const fs::path fixtures = MURMLY_TEST_FIXTURES_DIR;
constexpr std::size_t maxErrorLength = 4096;

struct Format {
    std::string name;
    fs::path seed;                    ///< a file, or a folder copied whole
    std::vector<std::string> targets; ///< files of a folder that are damaged; empty for a file
    bool text;
    std::function<void(const fs::path&)> read;
};

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

persistence::Schema historySchema() {
    return {"1.0.0", {"CREATE TABLE record (id TEXT PRIMARY KEY NOT NULL, text TEXT NOT NULL, duration REAL)"}};
}

// Seeds that no fixture holds: a settings file and a history database like the application's.
void writeGeneratedSeeds(const fs::path& folder) {
    writeBytes(folder / "settings.json", R"({"launchAtLogin": true, "selectedModel": "parakeet-tdt-0.6b-v3", )"
                                         R"("recentLanguages": ["en", "de"], "window": {"x": 10, "y": 20.5}})");
    persistence::ModelContainer store(folder / "history.sqlite", historySchema());
    for (int k = 0; k < 60; ++k) {
        store.mainContext().database().execute("INSERT INTO record (id, text, duration) VALUES ('" + std::to_string(k) +
                                                "', 'dictated text number " + std::to_string(k) + "', " + std::to_string(k * 1.5) + ")");
    }
}

std::vector<Format> formats(const fs::path& generated) {
    std::vector<Format> all;
    for (const char* model : {"shape_ops", "stateful_cache", "constexpr_weights", "attention_block", "lstm_step"}) {
        all.push_back({std::string("coreml-") + model, fixtures / "coreml" / (std::string(model) + ".mlmodelc"),
                       {"model.mil", "weights/weight.bin"}, true, [](const fs::path& folder) {
                           coreml::MLModel loaded(folder);
                           (void)loaded.modelDescription();
                       }});
    }
    all.push_back({"ggml", fixtures / "whisper" / "tiny-80-f16.bin", {}, false,
                   [](const fs::path& file) { whisper::Model::load(file); }});
    all.push_back({"tokenizer", fixtures / "languagemodel" / "tiny-qwen2", {"tokenizer.json", "tokenizer_config.json"}, true,
                   [](const fs::path& folder) {
                       const auto tokenizer = tokenizers::Tokenizer::load(folder);
                       tokenizer->decode(tokenizer->encode("Hello there, 123 dictated words!"));
                   }});
    all.push_back({"config", fixtures / "languagemodel" / "tiny-qwen2" / "config.json", {}, true,
                   [](const fs::path& file) { languagemodel::Qwen2Configuration::load(file); }});
    all.push_back({"safetensors", fixtures / "languagemodel" / "tiny-qwen2" / "model.safetensors", {}, false,
                   [](const fs::path& file) { languagemodel::SafeTensorsFile weights(file); }});
    all.push_back({"audio", fixtures / "whisper" / "tone-3s.wav", {}, false,
                   [](const fs::path& file) {
                       // Read block by block and converted to 16 kHz mono, as every reader of audio does.
                       audio::AudioFile audioFile(file);
                       auto block = audio::AudioPCMBuffer::make(audioFile.processingFormat(), 16384);
                       auto converter = audio::AudioConverter::make(audioFile.processingFormat(), *audio::AudioFormat::makeStandard(16000, 1));
                       if (!block || !converter) throw std::runtime_error("no conversion for " + audioFile.processingFormat().description());
                       std::size_t frames = 0;
                       converter->convertAvailable(
                           [&](audio::AudioFrameCount, audio::AudioConverter::InputStatus& status) {
                               audioFile.read(*block);
                               status = block->frameLength() > 0 ? audio::AudioConverter::InputStatus::haveData
                                                                 : audio::AudioConverter::InputStatus::endOfStream;
                               return &*block;
                           },
                           [&](const audio::AudioPCMBuffer& converted) { frames += converted.frameLength(); });
                   }});
    all.push_back({"settings", generated / "settings.json", {}, true, [](const fs::path& file) {
                       foundation::UserDefaults defaults(file);
                       defaults.set("launchAtLogin", false);
                   }});
    all.push_back({"history", generated / "history.sqlite", {}, false, [](const fs::path& file) {
                       persistence::ModelContainer store(file, historySchema());
                       auto query = store.mainContext().database().prepare("SELECT id, text, duration FROM record");
                       while (query.step()) (void)query.text(1);
                       store.mainContext().database().execute("INSERT INTO record (id, text) VALUES ('new', 'after')");
                   }});
    {
        // Speaker records as a database keeps them: a file of stored speakers, read through the
        // JSON limits, loaded into a speaker database that then meets four voices.
        const auto voice = [](std::size_t axis, float lean) {
            std::vector<float> v(256, 0.01f);
            v[axis] = 1.0f;
            v[(axis + 7) % 256] += lean;
            return v;
        };
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
        for (std::size_t k = 0; k < 3; ++k) {
            sonaric::Speaker speaker(k == 2 ? std::string("alice") : std::to_string(k + 1), std::nullopt, voice(k * 40, 0.2f), 12.5f,
                                     date, date + std::chrono::seconds(k), k == 0);
            for (std::size_t r = 0; r < 2; ++r) speaker.addRawEmbedding(sonaric::RawEmbedding(foundation::Uuid::random(), voice(k * 40, 0.1f * r), date));
            records.push_back(speaker.toJson());
        }
        writeBytes(generated / "speakers.json", records.dump());
        all.push_back({"speakers", generated / "speakers.json", {}, true, [voice](const fs::path& file) {
                           const auto json = foundation::JsonReading::readFile(file);
                           if (!json.is_array()) throw std::invalid_argument("a speaker file holds an array of speakers");
                           std::vector<std::shared_ptr<sonaric::Speaker>> speakers;
                           for (const auto& record : json) {
                               speakers.push_back(std::make_shared<sonaric::Speaker>(sonaric::Speaker::fromJson(nlohmann::ordered_json(record))));
                           }
                           sonaric::SpeakerManager database(0.65f, 0.45f, 1.0f, 2.0f);
                           database.initializeKnownSpeakers(speakers, sonaric::SpeakerInitializationMode::merge, true);
                           for (std::size_t k : {0u, 40u, 80u, 0u}) database.assignSpeaker(voice(k, 0.05f), 3.0f);
                           database.findMergeablePairs();
                           database.removeSpeakersInactive(3600.0);
                           for (const auto& [id, speaker] : database.getAllSpeakers()) (void)speaker->toJson().dump();
                       }});
    }
    return all;
}

struct Figures {
    int accepted = 0;
    int refused = 0;
    std::vector<std::string> findings;
    double slowestSeconds = 0;
};

// The watchdog ends the run when one case takes longer than the limit: a hang is a finding too.
struct Watchdog {
    std::atomic<std::int64_t> started{0};  // steady-clock nanoseconds of the running case, 0 between cases
    std::atomic<bool> done{false};
    std::string current;
    std::thread thread;

    explicit Watchdog(double limitSeconds) {
        thread = std::thread([this, limitSeconds] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const auto start = started.load();
                const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                if (start != 0 && static_cast<double>(now - start) / 1e9 > limitSeconds) {
                    std::fprintf(stderr, "hostile-files: %s took more than %.0f s; the case is kept\n", current.c_str(), limitSeconds);
                    std::_Exit(3);
                }
            }
        });
    }
    ~Watchdog() {
        done = true;
        thread.join();
    }
};

void runCase(const Format& format, const fs::path& casePath, Figures& figures) {
    try {
        format.read(casePath);
        ++figures.accepted;
        return;
    } catch (const std::bad_alloc&) {
        figures.findings.push_back("out of memory");
    } catch (const std::exception& error) {
        ++figures.refused;
        if (std::strlen(error.what()) > maxErrorLength) {
            figures.findings.push_back("an error of " + std::to_string(std::strlen(error.what())) + " characters");
        }
        return;
    } catch (...) {
        figures.findings.push_back("an exception that is not an error of the program");
    }
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    int mutations = 100;
    std::uint64_t seed = 1;
    double caseSeconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--format") only = argv[i + 1];
        else if (option == "--mutations") mutations = std::stoi(argv[i + 1]);
        else if (option == "--seed") seed = std::stoull(argv[i + 1]);
        else if (option == "--case-seconds") caseSeconds = std::stod(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: hostile-files [--format NAME] [--mutations N] [--seed S] [--case-seconds T]\n");
            return 2;
        }
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Every reader must stay within this; an allocation beyond it is a finding (std::bad_alloc).
    const rlimit memory{rlim_t{4} << 30, rlim_t{4} << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    const fs::path work = fs::temp_directory_path() / ("hostile-files-" + std::to_string(::getpid()));
    fs::create_directories(work / "seeds");
    writeGeneratedSeeds(work / "seeds");

    Watchdog watchdog(caseSeconds);
    bool failed = false;
    std::printf("[\n");
    bool first = true;
    for (const auto& format : formats(work / "seeds")) {
        if (!only.empty() && format.name != only) continue;
        Figures figures;
        const bool folder = fs::is_directory(format.seed);
        const fs::path casePath = work / (format.name + (folder ? "" : format.seed.extension().string()));
        std::vector<std::string> originals;
        for (const auto& target : format.targets) originals.push_back(readBytes(format.seed / target));
        const std::string original = folder ? std::string() : readBytes(format.seed);
        const auto began = std::chrono::steady_clock::now();
        for (int n = 0; n < mutations; ++n) {
            Mutator mutator(seed * 1000003u + std::hash<std::string>{}(format.name) + static_cast<std::uint64_t>(n));
            fs::remove_all(casePath);
            for (const char* companion : {"-wal", "-shm", ".corrupt"}) fs::remove(fs::path(casePath.string() + companion));
            if (folder) {
                fs::copy(format.seed, casePath, fs::copy_options::recursive);
                const std::size_t pick = std::hash<std::string>{}(format.name + std::to_string(n)) % format.targets.size();
                writeBytes(casePath / format.targets[pick], mutator.mutate(originals[pick], format.text));
            } else {
                writeBytes(casePath, mutator.mutate(original, format.text));
            }
            watchdog.current = format.name + " mutation " + std::to_string(n) + " (" + casePath.string() + ")";
            const auto start = std::chrono::steady_clock::now();
            watchdog.started = start.time_since_epoch().count();
            const std::size_t findingsBefore = figures.findings.size();
            runCase(format, casePath, figures);
            watchdog.started = 0;
            figures.slowestSeconds = std::max(figures.slowestSeconds,
                                              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (figures.findings.size() > findingsBefore) {
                const fs::path kept = work / ("finding-" + format.name + "-" + std::to_string(n));
                fs::rename(casePath, kept);
                figures.findings.back() += " in " + kept.string();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%s  {\"format\": %s, \"mutations\": %d, \"accepted\": %d, \"refused\": %d, \"seconds\": %.1f, "
                    "\"slowestCaseSeconds\": %.2f, \"peakResidentMB\": %ld, \"findings\": [",
                    first ? "" : ",\n", jsonText(format.name).c_str(), mutations, figures.accepted, figures.refused, seconds,
                    figures.slowestSeconds, usage.ru_maxrss / 1024);
        for (std::size_t k = 0; k < figures.findings.size(); ++k) {
            std::printf("%s%s", k ? ", " : "", jsonText(figures.findings[k]).c_str());
        }
        std::printf("]}");
        std::fflush(stdout);
        first = false;
        failed = failed || !figures.findings.empty();
    }
    std::printf("\n]\n");
    if (!failed) fs::remove_all(work);
    return failed ? 1 : 0;
}

#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include "Sonaric/Audio/AudioWAV.hpp"

#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/OfflineDiarizer/EmbeddingModelInstances.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineEmbeddingExtractor.hpp"

#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";
// Debug lines are part of what these tests read; the log decides once per process.
const bool debugLogging = (::setenv("MURMLY_LOG_DEBUG", "1", 0), true);

OfflineDiarizerModels fixtureModels() {
    OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(fixtures / "Segmentation.mlmodelc");
    models.fbankModel = coreml::MLModel::load(fixtures / "FBank.mlmodelc");
    models.embeddingModel = coreml::MLModel::load(fixtures / "Embedding.mlmodelc");
    models.pldaRhoModel = coreml::MLModel::load(fixtures / "PldaRho.mlmodelc");
    models.pldaPsi = OfflineDiarizerModels::readPldaPsi(fixtures);
    models.compilationDuration = 0.25;
    return models;
}

struct Turn {
    double frequency, start, end;
};

// The fixture speakers are tones: 300 Hz, 900 Hz and 2000 Hz.
std::vector<float> recording(const std::vector<Turn>& turns, double seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000), 0.0f);
    for (const auto& turn : turns) {
        for (auto t = static_cast<size_t>(turn.start * 16000); t < static_cast<size_t>(turn.end * 16000); ++t) {
            audio[t] += static_cast<float>(0.3 * std::sin(2 * M_PI * turn.frequency * static_cast<double>(t) / 16000));
        }
    }
    return audio;
}

TEST(OfflineDiarizerManagerTest, DiarizesThreeSpeakersWithAnOverlap) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(fixtureModels());
    const auto result = manager.process(recording({{300, 0, 12}, {900, 11, 24}, {2000, 25, 38}}, 40));
    ASSERT_EQ(result.segments.size(), 3u);
    const double frame = 10.0 / 589;
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 2 * frame);
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 24.0, 2 * frame);
    EXPECT_NEAR(result.segments[2].startTimeSeconds, 25.0, 2 * frame);
    EXPECT_NEAR(result.segments[2].endTimeSeconds, 38.0, 2 * frame);
    EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);
    EXPECT_NE(result.segments[1].speakerId, result.segments[2].speakerId);
    EXPECT_NE(result.segments[0].speakerId, result.segments[2].speakerId);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
}

TEST(OfflineDiarizerManagerTest, ARunLogsItsDecisionsCountersAndTimings) {
    test::LogCapture log;
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(fixtureModels());
    manager.process(recording({{300, 0, 12}, {900, 11, 24}, {2000, 25, 38}}, 40));
    std::map<std::string, std::string> found;  // line prefix -> the rest of the first such line
    const std::vector<std::string> prefixes{
        "OfflineSegmentation: Segmentation histogram: speechFrames=",
        "OfflineSegmentation: Segmentation mask speech frames = ",
        "OfflineSegmentation: Winning speaker probability stats: count=",
        "OfflineSegmentation: Winning probability distribution \u2265",
        "OfflineSegmentation: Empty-class probability on speech frames: avg=",
        "OfflineSegmentation: Chunk 0 speaker frame counts: [",
        "OfflineSegmentation: Segmentation timings: windows=20 prepareTotal=",
        "OfflineEmbedding: Offline embedding configured with FBANK input audio[1\u00d71\u00d7160000] \u2192 fbank_features; "
        "embedding consumes fbank_features + weights[1\u00d7589] (frames=589), maxBatch=32, output=embedding",
        "OfflineEmbedding: Embedding masks generated: ",
        "OfflineEmbedding: Embedding timings: fbankTotal="};
    for (const auto& line : log.lines()) {
        for (const auto& prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0 && !found.count(prefix)) found[prefix] = line.substr(prefix.size());
        }
    }
    for (const auto& prefix : prefixes) EXPECT_TRUE(found.count(prefix)) << prefix;
    // 40 s give 20 windows of 589 frames; every frame has one winner.
    const auto& histogram = found[prefixes[0]];
    EXPECT_NE(histogram.find(" totalFrames=11780 speechRatio="), std::string::npos) << histogram;
    EXPECT_NE(found[prefixes[1]].find(" / 11780 (ratio="), std::string::npos) << found[prefixes[1]];
    // The histogram counts only fall as the threshold rises.
    std::vector<long> counts;
    const auto& distribution = found[prefixes[3]];
    for (size_t at = distribution.find(':'); at != std::string::npos; at = distribution.find(':', at + 1)) {
        counts.push_back(std::stol(distribution.substr(at + 1)));
    }
    ASSERT_EQ(counts.size(), 9u) << distribution;
    EXPECT_TRUE(std::is_sorted(counts.rbegin(), counts.rend())) << distribution;
    EXPECT_GT(std::stol(found[prefixes[8]]), 0) << found[prefixes[8]];
    EXPECT_NE(found[prefixes[8]].find(" (meanActiveFrames="), std::string::npos) << found[prefixes[8]];
    EXPECT_NE(found[prefixes[9]].find("ms), batches(fbank=1, plda="), std::string::npos) << found[prefixes[9]];
}

TEST(OfflineDiarizerManagerTest, WholeRunEqualsTheNumPyPipeline) {
    // tools/offline-diarizer-fixtures/pipeline_reference.py runs the same pipeline in NumPy/SciPy.
    std::ifstream in(fixtures / "pipeline-reference.json");
    const auto reference = nlohmann::json::parse(in);
    std::vector<Turn> turns;
    for (const auto& t : reference["recording"]["turns"]) turns.push_back({t["frequency"], t["start"], t["end"]});
    auto config = OfflineDiarizerConfig::defaultConfig();
    const auto path = std::filesystem::temp_directory_path() / ("offline-numpy-" + std::to_string(::getpid()) + ".json");
    config.export_.embeddingsPath = path.string();
    OfflineDiarizerManager manager(config);
    manager.initialize(fixtureModels());
    const auto result = manager.process(recording(turns, reference["recording"]["seconds"].get<double>()));
    std::ifstream file(path);
    EXPECT_EQ(nlohmann::json::parse(file).size(), reference["embeddings"].get<size_t>());
    std::filesystem::remove(path);
    const auto& expected = reference["turns"];
    ASSERT_EQ(result.segments.size(), expected.size());
    const double frame = reference["frameDuration"].get<double>();
    std::map<int, std::string> names;  // the reference's speaker numbers to ours, one to one
    std::set<std::string> used;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_NEAR(segment.startTimeSeconds, expected[i]["start"].get<double>(), frame) << i;
        EXPECT_NEAR(segment.endTimeSeconds, expected[i]["end"].get<double>(), frame) << i;
        const auto [it, added] = names.try_emplace(expected[i]["speaker"].get<int>(), segment.speakerId);
        EXPECT_EQ(it->second, segment.speakerId) << i;
        if (added) {
            EXPECT_TRUE(used.insert(segment.speakerId).second) << i;
        }
    }
}

std::set<std::string> speakers(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& segment : result.segments) ids.insert(segment.speakerId);
    return ids;
}

TEST(OfflineDiarizerManagerTest, SpeakerCountBoundsAreHonoured) {
    const auto audio = recording({{300, 0, 12}, {900, 11, 24}, {2000, 25, 38}}, 40);
    struct Case {
        OfflineDiarizerConfig config;
        size_t expected;
    };
    const auto base = OfflineDiarizerConfig::defaultConfig();
    const Case cases[] = {{base.withSpeakers(int64_t{2}), 2}, {base.withSpeakers(std::nullopt, 1), 1},
                          {base.withSpeakers(2, 3), 3}};
    for (const auto& c : cases) {
        OfflineDiarizerManager manager(c.config);
        manager.initialize(fixtureModels());
        EXPECT_EQ(speakers(manager.process(audio)).size(), c.expected);
    }
}

TEST(OfflineDiarizerManagerTest, ExportListsEveryEmbedding) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    const auto path = std::filesystem::temp_directory_path() / ("offline-manager-export-" + std::to_string(::getpid()) + ".json");
    config.export_.embeddingsPath = path.string();
    OfflineDiarizerManager manager(config);
    manager.initialize(fixtureModels());
    // 20 s: windows every 2 s, the last ones past the end; one embedding per window and speaker.
    manager.process(recording({{300, 0, 9}, {900, 10, 20}}, 20));
    std::ifstream file(path);
    const auto json = nlohmann::json::parse(file);
    std::filesystem::remove(path);
    ASSERT_GE(json.size(), 8u);
    std::set<int64_t> clusters;
    for (const auto& item : json) {
        EXPECT_EQ(item["embedding256"].size(), 256u);
        EXPECT_EQ(item["rho128"].size(), 128u);
        clusters.insert(item["cluster"].get<int64_t>());
    }
    EXPECT_EQ(clusters, (std::set<int64_t>{0, 1}));
}

TEST(OfflineDiarizerManagerTest, BadInputIsRefusedWithoutACrash) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(fixtureModels());
    const auto caseOf = [&](const std::vector<float>& audio) {
        try {
            manager.process(audio);
        } catch (const OfflineDiarizationError& error) {
            return std::optional(error.errorCase());
        }
        return std::optional<OfflineDiarizationError::Case>();
    };
    EXPECT_EQ(caseOf(std::vector<float>(16000 * 12, 0.0f)), OfflineDiarizationError::Case::noSpeechDetected);
    EXPECT_EQ(caseOf({}), OfflineDiarizationError::Case::noSpeechDetected);
    // Samples that are not numbers spread through the models; nothing crashes and no NaN time
    // reaches a turn.
    auto audio = recording({{300, 0, 12}}, 14);
    audio[1000] = std::numeric_limits<float>::quiet_NaN();
    try {
        const auto result = manager.process(audio);
        for (const auto& segment : result.segments) EXPECT_TRUE(std::isfinite(segment.startTimeSeconds));
    } catch (const OfflineDiarizationError&) {
    }

    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = 33;
    OfflineDiarizerManager invalid(config);
    invalid.initialize(fixtureModels());
    try {
        invalid.process(recording({{300, 0, 12}}, 14));
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    EXPECT_ANY_THROW(manager.processFile(fixtures / "no-such-recording.wav"));

    // A segmentation model that fails: its error reaches the caller, and the run ends.
    auto broken = fixtureModels();
    broken.segmentationModel = broken.pldaRhoModel;
    OfflineDiarizerManager failing(OfflineDiarizerConfig::defaultConfig());
    failing.initialize(broken);
    EXPECT_THROW(failing.process(recording({{300, 0, 12}}, 14)), coreml::MLModelError);
}

TEST(OfflineDiarizerManagerTest, ProcessesAFileAndRemovesItsTemporaryCopy) {
    // A private temporary folder, so that other processes' files do not count.
    const auto folder = std::filesystem::temp_directory_path() / ("offline-manager-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", folder.c_str(), 1);
    const auto path = folder / "input.wav";
    const auto bytes = AudioWAV::data(recording({{300, 0, 9}, {2000, 10, 20}}, 20), 16000);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(fixtureModels());
    const auto result = manager.processFile(path);
    EXPECT_EQ(speakers(result).size(), 2u);
    EXPECT_GE(result.timings->audioLoadingSeconds, 0.0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"input.wav"});
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(folder);
}

TEST(OfflineDiarizerManagerTest, AnEmbeddingFailureEndsTheRunAndTheKeepingOfChunks) {
    // Models the embedding extractor refuses (the projection model stands in for the filter
    // bank): the run ends with the extractor's error, and the chunk stream is cancelled as soon as
    // the embedding stage fails, so segmentation keeps no chunk for a reader that is gone.
    test::LogCapture log;
    const std::string cancelled = "OfflineDiarizer: Embedding extraction stopped reading; segmentation chunks are no longer kept";
    auto models = fixtureModels();
    models.fbankModel = models.pldaRhoModel;
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(models);
    // Segmentation waits after its first chunk until the embedding stage has stopped reading
    // (at most 30 s), so that the stop comes while chunks are still to come.
    bool seenWhileSegmenting = false;
    manager.setProgressHandler([&](int64_t done, int64_t) {
        if (done != 1) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!log.contains(cancelled) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seenWhileSegmenting = log.contains(cancelled);
    });
    try {
        manager.process(recording({{300, 0, 12}, {900, 11, 24}}, 30));
        ADD_FAILURE() << "the run succeeded";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_NE(error.description().find("FBANK model is missing `audio`"), std::string::npos) << error.description();
    }
    EXPECT_TRUE(seenWhileSegmenting);
}

TEST(OfflineDiarizerManagerTest, ExtractorRefusesModelsWithoutTheirFeatures) {
    const auto models = fixtureModels();
    // The projection model stands in for a filter bank without an "audio" input.
    EXPECT_THROW(OfflineEmbeddingExtractor(models.pldaRhoModel, models.embeddingModel,
                                           PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                           OfflineDiarizerConfig::defaultConfig()),
                 OfflineDiarizationError);
    EXPECT_THROW(OfflineEmbeddingExtractor(models.fbankModel, models.fbankModel,
                                           PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                           OfflineDiarizerConfig::defaultConfig()),
                 OfflineDiarizationError);
    EXPECT_EQ(OfflineEmbeddingExtractor::resampleWeights({0.5f}, 589), std::vector<float>(589, 0.5f));
    EXPECT_EQ(OfflineEmbeddingExtractor::resampleWeights({0.0f, 1.0f}, 4), (std::vector<float>{0.0f, 0.25f, 0.75f, 1.0f}));
}

TEST(OfflineDiarizerManagerTest, EmbeddingsInBatchesEqualOneAtATime) {
    // Seven windows of three speakers (one of them silent in some windows, overlaps in others):
    // a window's speakers in one prediction, in two (at most 2 rows), and one row per prediction,
    // with the predictions side by side, give the records of one row per prediction, one after
    // another.
    const auto models = fixtureModels();
    const auto audio = recording({{300, 0, 9}, {900, 6, 16}, {2000, 12, 20}}, 20);
    SegmentationOutput segmentation;
    segmentation.numChunks = 7;
    segmentation.numFrames = 589;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 10.0 / 589;
    for (int64_t c = 0; c < segmentation.numChunks; ++c) {
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        std::vector<std::vector<float>> frames(589, std::vector<float>(3, 0.0f));
        for (size_t f = 0; f < frames.size(); ++f) {
            const double t = 2.0 * static_cast<double>(c) + static_cast<double>(f) * segmentation.frameDuration;
            frames[f][0] = t < 9 ? 1.0f : 0.0f;
            frames[f][1] = t >= 6 && t < 16 ? 0.8f : 0.0f;
            frames[f][2] = c % 3 != 1 && t >= 12 ? 1.0f : 0.0f;
        }
        segmentation.speakerWeights.push_back(std::move(frames));
    }
    // The runs on the fixture's model borrow its further instances from one store, as the runs
    // of a manager do: loaded by the first run that needs them, kept for the others.
    const auto kept = std::make_shared<EmbeddingModelInstances>(models.embeddingModel);
    const auto run = [&](int64_t batchSize, const std::shared_ptr<coreml::MLModel>& embeddingModel) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.embedding.batchSize = batchSize;
        OfflineEmbeddingExtractor extractor(models.fbankModel, embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                            config, embeddingModel == models.embeddingModel ? kept : nullptr);
        return extractor.extractEmbeddings(audio, segmentation);
    };
    // Predictions run side by side on copies of the embedding model loaded from its folder; a
    // model whose folder is gone has no copies, and its predictions run one after another.
    const auto folder = std::filesystem::temp_directory_path() / ("murmly-embedding-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy(fixtures / "Embedding.mlmodelc", folder / "Embedding.mlmodelc", std::filesystem::copy_options::recursive);
    const auto lone = coreml::MLModel::load(folder / "Embedding.mlmodelc");
    std::filesystem::remove_all(folder);
    const auto single = run(1, lone);
    ASSERT_GE(single.size(), 12u);
    for (const int64_t batchSize : {32, 2, 1}) {
        SCOPED_TRACE(batchSize);
        const auto batched = run(batchSize, models.embeddingModel);
        ASSERT_EQ(batched.size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) {
            EXPECT_EQ(batched[i].chunkIndex, single[i].chunkIndex) << i;
            EXPECT_EQ(batched[i].speakerIndex, single[i].speakerIndex) << i;
            EXPECT_EQ(batched[i].frameWeights, single[i].frameWeights) << i;
            ASSERT_EQ(batched[i].embedding256.size(), single[i].embedding256.size()) << i;
            for (size_t k = 0; k < single[i].embedding256.size(); ++k) {
                ASSERT_NEAR(batched[i].embedding256[k], single[i].embedding256[k], 1e-5) << i << ", " << k << " chunk " << single[i].chunkIndex << " speaker " << single[i].speakerIndex;
            }
            for (size_t k = 0; k < single[i].rho128.size(); ++k) ASSERT_NEAR(batched[i].rho128[k], single[i].rho128[k], 1e-4) << i;
        }
    }
    const size_t loaded = kept->loaded();
    EXPECT_EQ(loaded > 0, compute::ThreadPool::shared().threads() > 1);
    run(1, models.embeddingModel);
    EXPECT_EQ(kept->loaded(), loaded);
}

// Two runs at once never predict on one instance; what a run gives back serves the next, and a
// model that cannot be loaded again is reported once and not tried again.
TEST(OfflineDiarizerManagerTest, EmbeddingInstancesAreLentToOneRunAtATime) {
    const auto model = coreml::MLModel::load(fixtures / "Embedding.mlmodelc");
    EmbeddingModelInstances store(model);
    auto first = store.borrow(2);
    auto second = store.borrow(2);
    ASSERT_EQ(first.instances.size(), 2u);
    ASSERT_EQ(second.instances.size(), 2u);
    std::set<const coreml::MLModel*> distinct{model.get()};
    for (const auto* held : {&first, &second}) {
        for (const auto& instance : held->instances) distinct.insert(instance.get());
    }
    EXPECT_EQ(distinct.size(), 5u);
    store.giveBack(std::move(first.instances));
    const auto third = store.borrow(3);
    EXPECT_EQ(third.instances.size(), 3u);
    EXPECT_EQ(store.loaded(), 5u);

    const auto folder = std::filesystem::temp_directory_path() / ("murmly-instances-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy(fixtures / "Embedding.mlmodelc", folder / "Embedding.mlmodelc", std::filesystem::copy_options::recursive);
    EmbeddingModelInstances gone(coreml::MLModel::load(folder / "Embedding.mlmodelc"));
    std::filesystem::remove_all(folder);
    const auto refused = gone.borrow(2);
    EXPECT_TRUE(refused.instances.empty());
    EXPECT_FALSE(refused.failure.empty());
    EXPECT_TRUE(gone.borrow(2).failure.empty());
    EXPECT_EQ(gone.loaded(), 0u);
}

}  // namespace
}  // namespace sonaric

// offline_clustering_bench [EMBEDDINGS]: the clustering stage of offline diarization on synthetic
// embeddings (default 5000: an hour of 1800 windows with up to three speakers each) drawn around
// 12 speaker directions. Goal: at most 3 s.

#include "bench/support/BenchClock.hpp"

#include "Sonaric/OfflineDiarizer/OfflineClusteringStage.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

using benchsupport::loadAverage;

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 5000;
    const std::string loadBefore = loadAverage();
    std::mt19937 random(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    constexpr size_t speakers = 12, frames = 589;
    std::vector<std::vector<float>> directions(speakers, std::vector<float>(256));
    std::vector<std::vector<double>> rhoDirections(speakers, std::vector<double>(128));
    for (size_t s = 0; s < speakers; ++s) {
        for (auto& v : directions[s]) v = normal(random);
        for (auto& v : rhoDirections[s]) v = 2.0 * normal(random);
    }

    sonaric::SegmentationOutput segmentation;
    segmentation.numFrames = frames;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 10.0 / frames;
    std::vector<sonaric::TimedEmbedding> embeddings;
    for (size_t chunk = 0; embeddings.size() < count; ++chunk) {
        const size_t active = 1 + chunk % 3;
        std::vector<std::vector<float>> weights(frames, std::vector<float>(3, 0.0f));
        for (size_t slot = 0; slot < active && embeddings.size() < count; ++slot) {
            const size_t speaker = (chunk / 20 + slot * 5) % speakers;
            for (size_t f = slot * 150; f < frames; ++f) weights[f][slot] = 1.0f;
            sonaric::TimedEmbedding e;
            e.chunkIndex = static_cast<int64_t>(chunk);
            e.speakerIndex = static_cast<int64_t>(slot);
            e.endFrame = frames - 1;
            e.startTime = 2.0 * static_cast<double>(chunk);
            e.endTime = e.startTime + 10.0;
            e.embedding256 = directions[speaker];
            for (auto& v : e.embedding256) v += 0.6f * normal(random);
            e.rho128 = rhoDirections[speaker];
            for (auto& v : e.rho128) v += normal(random);
            embeddings.push_back(std::move(e));
        }
        segmentation.speakerWeights.push_back(std::move(weights));
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(chunk));
        ++segmentation.numChunks;
    }

    const sonaric::OfflineClusteringStage stage(sonaric::OfflineDiarizerConfig::defaultConfig(),
                                                std::vector<double>(128, 4.0));
    const auto start = benchsupport::Clock::now();
    const auto result = stage.run(segmentation, embeddings);
    const double total = benchsupport::seconds(start);
    std::printf("%zu embeddings (%lld windows): clustering %.3f s (goal <= 3 s), with reconstruction %.3f s; "
                "%zu centroids, %zu turns\n",
                embeddings.size(), static_cast<long long>(segmentation.numChunks), result.clusteringSeconds, total,
                result.centroids.size(), result.segments.size());
    std::printf("peak memory %.2f GB; load average before %s, after %s\n", benchsupport::peakMemoryGB(),
                loadBefore.c_str(), loadAverage().c_str());
    return 0;
}

#pragma once

namespace sonaric {

/// The fixed numbers of the flow-matching speech synthesis model.
struct PocketTtsConstants {
    PocketTtsConstants() = delete;

    static constexpr int audioSampleRate = 24000;
    static constexpr int samplesPerFrame = 1920;  // 80 ms at 24 kHz
    static constexpr int latentDim = 32;
    static constexpr int transformerDim = 1024;
    static constexpr int vocabSize = 4001;
    static constexpr int embeddingDim = 1024;
    static constexpr int numLsdSteps = 8;
    static constexpr float temperature = 0.7f;
    static constexpr float eosThreshold = -4.0f;
    static constexpr int shortTextPadFrames = 3;
    static constexpr int longTextExtraFrames = 1;
    static constexpr int extraFramesAfterDetection = 2;
    static constexpr int shortTextWordThreshold = 5;
    static constexpr int maxTokensPerChunk = 50;
    static constexpr int kvCacheLayers = 6;
    static constexpr int kvCacheMaxLen = 512;
    static constexpr const char* defaultVoice = "alba";
    static constexpr int voicePromptLength = 125;
    static constexpr const char* defaultModelsSubdirectory = "Models";
};

}  // namespace sonaric

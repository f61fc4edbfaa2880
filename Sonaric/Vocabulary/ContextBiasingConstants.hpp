#pragma once

namespace sonaric {

/// Tuning values of vocabulary boosting in one place: vocabulary defaults, keyword-spotting
/// defaults, rescorer thresholds, and the rule that sizes the boost by vocabulary size.
struct ContextBiasingConstants {
    struct VocabSizeConfig {
        float minSimilarity = 0.5f;
        float cbw = 3.0f;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    static constexpr int largeVocabThreshold = 10;
    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.5;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    /// Large vocabularies (more than `largeVocabThreshold` terms) get a stricter similarity and
    /// a smaller boost, so that more terms do not mean more false replacements.
    static VocabSizeConfig rescorerConfig(int vocabSize);
};

}  // namespace sonaric

#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"

namespace sonaric {

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int vocabSize) {
    if (vocabSize > largeVocabThreshold) return {0.6f, 2.5f};
    return {minSimilarityFloor, defaultCbw};
}

}  // namespace sonaric

#pragma once

#include "Platform/CoreML/MLModel.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonaric {

/// Further instances of the embedding model, loaded from its folder the first time a run asks
/// for them and kept with the loaded models, so that later runs predict their windows side by
/// side without loading the model again. A model runs one prediction at a time: a run borrows
/// instances for its whole length and gives them back, and two runs at once never share one.
class EmbeddingModelInstances {
public:
    explicit EmbeddingModelInstances(std::shared_ptr<coreml::MLModel> model);

    struct Borrowed {
        std::vector<std::shared_ptr<coreml::MLModel>> instances;
        /// Why fewer than wanted came back: the model could not be loaded again (its folder
        /// gone); empty otherwise. Only the first run that meets it is told.
        std::string failure;
    };

    /// Up to `wanted` instances no other run holds: kept ones first, the rest loaded side by side.
    /// After a failed load no further load is tried.
    Borrowed borrow(std::size_t wanted);
    void giveBack(std::vector<std::shared_ptr<coreml::MLModel>> instances);

    /// Instances loaded so far, borrowed or not.
    std::size_t loaded() const;

private:
    std::shared_ptr<coreml::MLModel> model_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<coreml::MLModel>> idle_;
    std::size_t loaded_ = 0;
    bool failed_ = false;
};

}  // namespace sonaric

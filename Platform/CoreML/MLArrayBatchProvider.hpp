#pragma once

#include "Platform/CoreML/MLBatchProvider.hpp"

#include <memory>
#include <vector>

namespace coreml {

/// A batch provider over a list of feature providers; batch predictions return one.
class MLArrayBatchProvider : public MLBatchProvider {
public:
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array);

    std::int64_t count() const override { return static_cast<std::int64_t>(array_.size()); }
    /// Throws std::out_of_range.
    const MLFeatureProvider& features(std::int64_t index) const override;
    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

}  // namespace coreml

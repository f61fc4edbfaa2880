#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <cstdint>

namespace coreml {

/// A sequence of feature providers, for batch prediction.
class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::int64_t count() const = 0;
    virtual const MLFeatureProvider& features(std::int64_t index) const = 0;
};

}  // namespace coreml

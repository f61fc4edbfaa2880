#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sonaric {

/// The feature provider the diarizers hand to their models.
class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

    /// `additionalFeatures` with `to` set to `provider`'s feature `outputName`; null when the
    /// provider has no such feature.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const coreml::MLFeatureProvider& provider,
                                                                  const std::string& outputName, const std::string& to,
                                                                  std::map<std::string, coreml::MLFeatureValue> additionalFeatures = {});
    /// One provider {"waveform", "mask"} per pair, stopping at the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

}  // namespace sonaric

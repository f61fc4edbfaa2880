#pragma once

#include "bench/support/BenchClock.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace benchsupport {

/// Times every prediction of the model it wraps, so a benchmark can tell the interpreter's
/// share of a run from the rest.
class TimedPredictionModel final : public sonaric::PredictionModel {
public:
    explicit TimedPredictionModel(std::shared_ptr<sonaric::PredictionModel> inner) : inner_(std::move(inner)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override {
        const auto start = Clock::now();
        auto output = inner_->prediction(input, options);
        const double time = seconds(start);
        std::lock_guard lock(mutex_);
        seconds_ += time;
        ++calls_;
        return output;
    }
    /// Seconds and calls since the last read.
    std::pair<double, long> take() {
        std::lock_guard lock(mutex_);
        return {std::exchange(seconds_, 0.0), std::exchange(calls_, 0L)};
    }

private:
    std::shared_ptr<sonaric::PredictionModel> inner_;
    std::mutex mutex_;
    double seconds_ = 0;
    long calls_ = 0;
};

}  // namespace benchsupport

#include "Sonaric/ASR/PredictionModel.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace sonaric {

namespace {

class CoreMLPredictionModel final : public PredictionModel {
public:
    explicit CoreMLPredictionModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

    const coreml::MLModelDescription& modelDescription() const override { return model_->modelDescription(); }

    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override {
        return model_->prediction(input, options);
    }

    std::shared_ptr<coreml::MLModel> coreMLModel() const override { return model_; }

private:
    std::shared_ptr<coreml::MLModel> model_;
};

}  // namespace

std::shared_ptr<PredictionModel> PredictionModel::wrap(std::shared_ptr<coreml::MLModel> model) {
    if (!model) return nullptr;
    return std::make_shared<CoreMLPredictionModel>(std::move(model));
}

}  // namespace sonaric

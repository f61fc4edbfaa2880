#include "Sonaric/OfflineDiarizer/EmbeddingModelInstances.hpp"

#include "Platform/Compute/ThreadPool.hpp"

#include <stdexcept>
#include <utility>

namespace sonaric {

EmbeddingModelInstances::EmbeddingModelInstances(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

EmbeddingModelInstances::Borrowed EmbeddingModelInstances::borrow(std::size_t wanted) {
    Borrowed result;
    {
        std::lock_guard lock(mutex_);
        while (!idle_.empty() && result.instances.size() < wanted) {
            result.instances.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
        if (result.instances.size() == wanted || failed_) return result;
    }
    // Loaded side by side, as a load takes about a tenth of a second; outside the lock, so a run
    // that finds kept instances does not wait for another's load.
    std::vector<std::shared_ptr<coreml::MLModel>> made(wanted - result.instances.size());
    std::vector<std::string> errors(made.size());
    compute::ThreadPool loaders(static_cast<int>(made.size()));
    loaders.parallelFor(static_cast<std::int64_t>(made.size()), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                if (!model_ || model_->url().empty()) throw std::runtime_error("the model has no folder");
                made[i] = coreml::MLModel::load(model_->url(), model_->configuration());
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        }
    });
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (made[i]) {
            result.instances.push_back(std::move(made[i]));
            ++loaded_;
        } else if (!failed_) {
            failed_ = true;
            result.failure = errors[i];
        }
    }
    return result;
}

void EmbeddingModelInstances::giveBack(std::vector<std::shared_ptr<coreml::MLModel>> instances) {
    std::lock_guard lock(mutex_);
    for (auto& instance : instances) {
        if (instance) idle_.push_back(std::move(instance));
    }
}

std::size_t EmbeddingModelInstances::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

}  // namespace sonaric

#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <functional>
#include <memory>
#include <string>

namespace coreml {

namespace mil {
struct StateStorage;
}

/// The persistent buffers of a stateful model (for example a key-value cache), made by
/// MLModel::newState() and passed to each prediction. A new state is zero-filled. Predictions
/// that share one state must not run at the same time; separate states are independent.
class MLState {
public:
    explicit MLState(std::shared_ptr<mil::StateStorage> storage);
    ~MLState();

    /// Lets `handler` read or write the named state buffer in place. The stand-in keeps state
    /// buffers in float32 (a declared fp16 state is held at higher precision), so the array
    /// passed has data type float32 and the state's shape. Throws std::invalid_argument for an
    /// unknown name.
    void withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& handler);

    mil::StateStorage& storage() const { return *storage_; }

private:
    std::shared_ptr<mil::StateStorage> storage_;
};

}  // namespace coreml

#pragma once

// The services an onboarding test hands its views: a fake system for the permissions step, a
// model manager over a scratch folder (with or without a shipped Parakeet model) and key checks
// answered when the test says.
#include "Murmly/Engines/ModelManager.hpp"
#include "tests/support/QtTestEnvironment.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "tests/support/ManualViewClock.hpp"
#include "Murmly/Pipeline/MicTestBackend.hpp"
#include "Murmly/ViewModels/ViewServices.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmly {

inline foundation::UserDefaults& settings() { return foundation::UserDefaults::standard(); }

// A system that answers as the test says.
struct FakeBackendState {
    bool microphone = true;
    input::AccessibilityTrust::Result trust{true, ""};
    bool captureFails = false;
    bool capturing = false;
    int starts = 0;
    float level = 0;
};

class FakeBackend final : public MicTestBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeBackendState> state) : state_(std::move(state)) {}
    void requestMicrophone(std::function<void(bool)> completion) override { completion(state_->microphone); }
    void requestAccessibility(std::function<void(input::AccessibilityTrust::Result)> completion) override {
        completion(state_->trust);
    }
    void startCapture(std::function<void(bool)> completion) override {
        if (!state_->captureFails) {
            state_->capturing = true;
            ++state_->starts;
        }
        completion(!state_->captureFails);
    }
    void stopCapture() override { state_->capturing = false; }
    float audioLevel() const override { return state_->level; }

private:
    std::shared_ptr<FakeBackendState> state_;
};

struct Services {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("murmly-onboarding-" + std::to_string(::getpid()));
    ManualViewClock clock;
    ModelManager models;
    STTEngineRegistry registry{nullptr, nullptr, settings()};
    LocalLLMModelManager local{settings(), [](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
                                   throw std::runtime_error("offline");
                               },
                               [this] { return std::optional(root / "cache"); }};
    std::shared_ptr<FakeBackendState> backend = std::make_shared<FakeBackendState>();
    std::vector<std::function<void(KeyCheckResult)>> checks;

    ViewServices view() {
        ViewServices services;
        services.defaults = &settings();
        services.clock = &clock;
        services.keyChecker = [this](APIKeyProvider, std::function<void(KeyCheckResult)> done) { checks.push_back(done); };
        services.apiKeys = testing::apiKeys();
        services.modelManager = &models;
        services.registry = &registry;
        services.localModelManager = &local;
        services.micTestBackend = [this] { return std::make_unique<FakeBackend>(backend); };
        return services;
    }
    // A build that ships the Parakeet model (any folder will do: the views only ask whether it
    // exists), or one that fetches it.
    explicit Services(bool shipsParakeet = true)
        : models{ModelManager::Locations{root / "data", shipsParakeet ? std::optional(shippedModel(root)) : std::nullopt}} {}
    static std::filesystem::path shippedModel(const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "shipped");
        return root / "shipped";
    }
    ~Services() { std::filesystem::remove_all(root); }
};

}  // namespace murmly

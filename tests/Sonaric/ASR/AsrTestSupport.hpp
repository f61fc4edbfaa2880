#pragma once

// Scriptable stand-ins for the four Parakeet networks, and helpers shared by the recogniser's
// tests.

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonaric::testing {

/// What the scripted joint network answers: a token id, its probability and a duration index.
struct Decision {
    int token = 8192;
    float probability = 0.9f;
    int durationIndex = 1;
};

/// Blank with duration index k.
inline Decision blank(int durationIndex = 1) { return {8192, 0.9f, durationIndex}; }
inline Decision token(int id, int durationIndex, float probability = 0.9f) { return {id, probability, durationIndex}; }

/// An encoder output [1, 1024, frames] (or [1, frames, 1024]) whose frame f holds f in its
/// first feature, so that the scripted joint knows which frame it is shown.
std::shared_ptr<coreml::MLMultiArray> frameIndexedEncoderOutput(int frames, bool timeMajor = false);

/// Joint network driven by a script of (frame, call number) -> decision. Records the frames it
/// was run on and the first value of each decoder step it saw. Writes into output backings.
class ScriptedJoint final : public PredictionModel {
public:
    using Script = std::function<Decision(int frame, int call)>;
    explicit ScriptedJoint(Script script);

    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override;

    Script script;
    std::vector<int> frames;
    std::vector<float> decoderStepValues;
    /// Leave this output out of the result.
    std::string omitOutput;
    /// Return this output with two elements.
    std::string widenOutput;

private:
    coreml::MLModelDescription description_;
};

/// Prediction network that records the tokens it is run with and whether its recurrent state
/// outputs were backed by its own inputs. Its projection is filled with the token id plus 0.5;
/// every run adds 1 to each element of the hidden state and the token to the cell state.
class RecordingPredictionNetwork final : public PredictionModel {
public:
    RecordingPredictionNetwork();

    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override;

    std::vector<int> tokens;
    std::vector<bool> backedInPlace;
    /// Fail (std::runtime_error) on the run with this number, counted from 0; -1: never.
    int failOnRun = -1;
    /// Shape and type of the projection ("decoder" output); leave it out when `omitProjection`.
    std::vector<std::int64_t> projectionShape{1, 640, 1};
    coreml::MLMultiArrayDataType projectionType = coreml::MLMultiArrayDataType::float32;
    bool omitProjection = false;

private:
    coreml::MLModelDescription description_;
};

/// Preprocessor stand-in: records "audio_length", the window length and the window's first
/// sample; hands on "audio_signal" as "signal" and the length as "mel_length".
class RecordingPreprocessor final : public PredictionModel {
public:
    RecordingPreprocessor();
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override;

    std::vector<std::int64_t> audioLengths;
    std::vector<std::int64_t> windowLengths;
    std::vector<float> firstSamples;

private:
    coreml::MLModelDescription description_;
};

/// Encoder stand-in over the preprocessor stand-in's output: [1, 1024, frames] with
/// ceil(window / 1280) frames whose first feature is the frame index in the window and whose
/// second feature is the window's sample at the frame's start (the tests' audio holds each
/// sample's own position, so this is the frame's position in the whole audio). The valid length
/// follows the real models: mel frames = length / 160 + 1, then three halvings.
class FakeEncoder final : public PredictionModel {
public:
    /// `inputs` are the names the encoder declares.
    explicit FakeEncoder(std::vector<std::string> inputs = {"signal", "mel_length"});
    /// Put the frame's position in the whole audio (its first sample / 1280) in the first
    /// feature instead of the index in the window.
    bool absoluteFrames = false;
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider& input,
                                                          const coreml::MLPredictionOptions& options) override;

private:
    coreml::MLModelDescription description_;
};

/// A model set of the four stand-ins with a small vocabulary.
struct FakeModelSet {
    std::shared_ptr<RecordingPreprocessor> preprocessor = std::make_shared<RecordingPreprocessor>();
    std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
    std::shared_ptr<RecordingPredictionNetwork> decoder = std::make_shared<RecordingPredictionNetwork>();
    std::shared_ptr<ScriptedJoint> joint;

    explicit FakeModelSet(ScriptedJoint::Script script);
    AsrModels models(AsrModelVersion version = AsrModelVersion::v3) const;
};

/// The vocabulary of the stand-ins: "▁Hel" 1, "lo" 2, "▁world" 3, "" 4, "." 7883 ...
AsrModels::Vocabulary smallVocabulary();

/// A fresh temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// tests/fixtures/parakeet.
std::filesystem::path parakeetFixtureDirectory();
/// Copies the fixture model folder into `root` (the model store may rewrite what it loads).
std::filesystem::path copyFixtureModels(const std::filesystem::path& root);
/// scores.json.
const nlohmann::json& fixtureScores();
/// The audio of one recording of scores.json, made as the generator made it.
std::vector<float> synthesiseRecording(const nlohmann::json& recording);

}  // namespace sonaric::testing

#include "AsrTestSupport.hpp"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sonaric::testing {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

coreml::MLModelDescription describe(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    coreml::MLModelDescription description;
    for (const auto& name : inputs) {
        description.inputDescriptionsByName[name] = coreml::MLFeatureDescription{name, coreml::MLFeatureType::multiArray, false, std::nullopt};
        description.inputNames.push_back(name);
    }
    for (const auto& name : outputs) {
        description.outputDescriptionsByName[name] = coreml::MLFeatureDescription{name, coreml::MLFeatureType::multiArray, false, std::nullopt};
        description.outputNames.push_back(name);
    }
    return description;
}

std::shared_ptr<MLMultiArray> input(const coreml::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw std::runtime_error("missing input " + name);
    return value->multiArrayValue();
}

/// The backing for `name`, or a new array of the shape and type.
std::shared_ptr<MLMultiArray> outputArray(const coreml::MLPredictionOptions& options, const std::string& name,
                                          std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    if (const auto found = options.outputBackings.find(name); found != options.outputBackings.end()) return found->second;
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

}  // namespace

std::shared_ptr<MLMultiArray> frameIndexedEncoderOutput(int frames, bool timeMajor) {
    const std::vector<std::int64_t> shape = timeMajor ? std::vector<std::int64_t>{1, frames, 1024}
                                                      : std::vector<std::int64_t>{1, 1024, frames};
    auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
    for (int f = 0; f < frames; ++f) {
        array->setValue(timeMajor ? std::vector<std::int64_t>{0, f, 0} : std::vector<std::int64_t>{0, 0, f}, f);
    }
    return array;
}

ScriptedJoint::ScriptedJoint(Script s)
    : script(std::move(s)), description_(describe({"encoder_step", "decoder_step"}, {"token_id", "token_prob", "duration"})) {}

std::shared_ptr<coreml::MLFeatureProvider> ScriptedJoint::prediction(const coreml::MLFeatureProvider& in,
                                                                     const coreml::MLPredictionOptions& options) {
    const int frame = static_cast<int>(std::lround((*input(in, "encoder_step"))[0]));
    decoderStepValues.push_back(static_cast<float>((*input(in, "decoder_step"))[0]));
    const int call = static_cast<int>(frames.size());
    frames.push_back(frame);
    const Decision decision = script(frame, call);
    std::map<std::string, coreml::MLFeatureValue> out;
    auto put = [&](const std::string& name, MLMultiArrayDataType type, double value) {
        if (name == omitOutput) return;
        auto array = name == widenOutput ? std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 2}, type)
                                         : outputArray(options, name, {1, 1, 1}, type);
        array->setValue(0, value);
        out[name] = coreml::MLFeatureValue(array);
    };
    put("token_id", MLMultiArrayDataType::int32, decision.token);
    put("token_prob", MLMultiArrayDataType::float32, decision.probability);
    put("duration", MLMultiArrayDataType::int32, decision.durationIndex);
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(out));
}

RecordingPredictionNetwork::RecordingPredictionNetwork()
    : description_(describe({"targets", "target_length", "h_in", "c_in"}, {"decoder", "h_out", "c_out"})) {}

std::shared_ptr<coreml::MLFeatureProvider> RecordingPredictionNetwork::prediction(const coreml::MLFeatureProvider& in,
                                                                                  const coreml::MLPredictionOptions& options) {
    const int run = static_cast<int>(tokens.size());
    const int token = static_cast<int>((*input(in, "targets"))[0]);
    tokens.push_back(token);
    if (run == failOnRun) throw std::runtime_error("prediction network failed");
    const auto h = input(in, "h_in");
    const auto c = input(in, "c_in");
    auto hOut = outputArray(options, "h_out", {2, 1, 640}, MLMultiArrayDataType::float32);
    auto cOut = outputArray(options, "c_out", {2, 1, 640}, MLMultiArrayDataType::float32);
    backedInPlace.push_back(hOut == h && cOut == c);
    std::vector<double> hValues(1280), cValues(1280);
    for (std::int64_t k = 0; k < 1280; ++k) {
        hValues[static_cast<std::size_t>(k)] = (*h)[k] + 1;
        cValues[static_cast<std::size_t>(k)] = (*c)[k] + token;
    }
    for (std::int64_t k = 0; k < 1280; ++k) {
        hOut->setValue(k, hValues[static_cast<std::size_t>(k)]);
        cOut->setValue(k, cValues[static_cast<std::size_t>(k)]);
    }
    std::map<std::string, coreml::MLFeatureValue> out{{"h_out", coreml::MLFeatureValue(hOut)}, {"c_out", coreml::MLFeatureValue(cOut)}};
    if (!omitProjection) {
        auto projection = std::make_shared<MLMultiArray>(projectionShape, projectionType);
        projection->fill(token + 0.5);
        out["decoder"] = coreml::MLFeatureValue(projection);
    }
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(out));
}

RecordingPreprocessor::RecordingPreprocessor()
    : description_(describe({"audio_signal", "audio_length"}, {"signal", "mel_length"})) {}

std::shared_ptr<coreml::MLFeatureProvider> RecordingPreprocessor::prediction(const coreml::MLFeatureProvider& in,
                                                                             const coreml::MLPredictionOptions&) {
    const auto signal = input(in, "audio_signal");
    const auto length = input(in, "audio_length");
    audioLengths.push_back(static_cast<std::int64_t>((*length)[0]));
    windowLengths.push_back(signal->shape().at(1));
    firstSamples.push_back(static_cast<float>((*signal)[0]));
    auto melLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    melLength->setValue(0, std::floor((*length)[0] / 160) + 1);
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, coreml::MLFeatureValue>{{"signal", coreml::MLFeatureValue(signal)},
                                                      {"mel_length", coreml::MLFeatureValue(melLength)}});
}

FakeEncoder::FakeEncoder(std::vector<std::string> inputs) : description_(describe(inputs, {"encoder", "encoder_length"})) {}

std::shared_ptr<coreml::MLFeatureProvider> FakeEncoder::prediction(const coreml::MLFeatureProvider& in,
                                                                   const coreml::MLPredictionOptions&) {
    for (const auto& name : description_.inputNames) input(in, name);  // every declared input must be there
    const auto signal = input(in, "signal");
    const std::int64_t samples = signal->shape().at(1);
    const int frames = static_cast<int>((samples + 1279) / 1280);
    auto encoder = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1024, frames}, MLMultiArrayDataType::float32);
    for (int f = 0; f < frames; ++f) {
        encoder->setValue({0, 0, f}, absoluteFrames ? std::round((*signal)[std::int64_t{f} * 1280] / 1280) : f);
        encoder->setValue({0, 1, f}, (*signal)[std::int64_t{f} * 1280]);
    }
    std::int64_t length = 0;
    if (const auto mel = in.featureValue("mel_length"); mel && mel->multiArrayValue()) {
        length = static_cast<std::int64_t>((*mel->multiArrayValue())[0]);
    } else {
        length = static_cast<std::int64_t>((*input(in, "audio_length"))[0]) / 160 + 1;
    }
    for (int step = 0; step < 3; ++step) length = (length - 1) / 2 + 1;
    auto encoderLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    encoderLength->setValue(0, static_cast<double>(std::min<std::int64_t>(length, frames)));
    return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
        {"encoder", coreml::MLFeatureValue(encoder)}, {"encoder_length", coreml::MLFeatureValue(encoderLength)}});
}

FakeModelSet::FakeModelSet(ScriptedJoint::Script script) : joint(std::make_shared<ScriptedJoint>(std::move(script))) {}

AsrModels FakeModelSet::models(AsrModelVersion version) const {
    AsrModels models;
    models.preprocessor = preprocessor;
    models.encoder = encoder;
    models.decoder = decoder;
    models.joint = joint;
    models.vocabulary = smallVocabulary();
    models.version = version;
    return models;
}

AsrModels::Vocabulary smallVocabulary() {
    return {{1, "\xE2\x96\x81Hel"}, {2, "lo"}, {3, "\xE2\x96\x81world"}, {4, ""}, {5, "\xE2\x96\x81" "again"},
            {100, "\xE2\x96\x81one"}, {101, "\xE2\x96\x81two"}, {7883, "."}, {7952, "?"}};
}

TemporaryFolder::TemporaryFolder() {
    std::random_device device;
    path_ = std::filesystem::temp_directory_path() / ("sonaric-asr-test-" + std::to_string(device()) + std::to_string(device()));
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::filesystem::path parakeetFixtureDirectory() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "parakeet"; }

std::filesystem::path copyFixtureModels(const std::filesystem::path& root) {
    const auto target = root / "parakeet-tdt-0.6b-v3-coreml";
    std::filesystem::create_directories(root);
    std::filesystem::copy(parakeetFixtureDirectory() / "parakeet-tdt-0.6b-v3-coreml", target,
                          std::filesystem::copy_options::recursive);
    return target;
}

const nlohmann::json& fixtureScores() {
    static const nlohmann::json scores = [] {
        std::ifstream file(parakeetFixtureDirectory() / "scores.json");
        return nlohmann::json::parse(file);
    }();
    return scores;
}

std::vector<float> synthesiseRecording(const nlohmann::json& recording) {
    const auto& scores = fixtureScores();
    const std::int64_t frame = scores["frameSamples"], window = scores["windowSamples"];
    const double durationAmplitude = scores["durationAmplitude"];
    std::vector<double> audio(recording["samples"].get<std::size_t>(), 0.0);
    auto tone = [&](std::int64_t start, std::int64_t band, double amplitude) {
        const std::int64_t end = std::min<std::int64_t>(start + frame, static_cast<std::int64_t>(audio.size()));
        for (std::int64_t n = start; n < end; ++n) {
            audio[static_cast<std::size_t>(n)] += amplitude * std::sin(2 * M_PI * static_cast<double>((band * n) % window) / window);
        }
    };
    for (const auto& event : recording["events"]) {
        const std::int64_t start = event["frame"].get<std::int64_t>() * frame;
        tone(start, scores["tokenBands"][std::to_string(event["token"].get<int>())], event["amplitude"]);
        tone(start, scores["durationBands"][event["duration"].get<std::size_t>()], durationAmplitude);
    }
    for (const auto& jump : recording["jumps"]) {
        tone(jump["frame"].get<std::int64_t>() * frame, scores["durationBands"][jump["duration"].get<std::size_t>()], durationAmplitude);
    }
    return std::vector<float>(audio.begin(), audio.end());
}

}  // namespace sonaric::testing

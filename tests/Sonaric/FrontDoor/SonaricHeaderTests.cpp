// The front door is the first and only toolkit include here: it must compile alone and carry
// what an application needs to transcribe.
#include "Sonaric/Sonaric.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

namespace {

TEST(SonaricHeaderTest, TheFrontDoorAloneReachesTheToolkitsTypes) {
    const sonaric::ASRConfig config = sonaric::ASRConfig::defaults();
    EXPECT_EQ(config.validationError(), std::nullopt);
    sonaric::AsrManager manager(config);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(sonaric::ModelRegistry::baseURL().empty());
}

TEST(SonaricHeaderTest, TheFrontDoorReachesDetectionStreamingAndDiarization) {
    EXPECT_FLOAT_EQ(sonaric::VadConfig::defaults().defaultThreshold, 0.85f);
    EXPECT_TRUE(std::is_class_v<sonaric::VadManager>);
    EXPECT_TRUE(std::is_class_v<sonaric::StreamingAsrManager>);
    EXPECT_TRUE(std::is_class_v<sonaric::StreamingEouAsrManager>);
    EXPECT_TRUE(std::is_class_v<sonaric::DiarizerManager>);
    EXPECT_TRUE(std::is_class_v<sonaric::SpeakerManager>);
}

}  // namespace

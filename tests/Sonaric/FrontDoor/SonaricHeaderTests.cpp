// The front door is the first and only toolkit include here: it must compile alone and carry
// what an application needs to transcribe.
#include "Sonaric/Sonaric.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(SonaricHeaderTest, TheFrontDoorAloneReachesTheToolkitsTypes) {
    const sonaric::ASRConfig config = sonaric::ASRConfig::defaults();
    EXPECT_EQ(config.validationError(), std::nullopt);
    sonaric::AsrManager manager(config);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(sonaric::ModelRegistry::baseURL().empty());
}

}  // namespace

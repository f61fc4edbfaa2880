// The install of the Parakeet model that ships with the application into the toolkit's folder,
// and the thinning of a download's progress.
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/PercentProgress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <unistd.h>

namespace murmly {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// An encoder already in place counts as installed, whatever else the folder holds: nothing is
// copied over it. Without one the shipped folder is copied in whole, replacing what lay there.
TEST(ModelManagerInstall, CopiesTheShippedModelOnlyWhenItsEncoderIsMissing) {
    struct Case {
        const char* what;
        bool encoderPresent;
        std::string encoderAfter, decoderAfter;
        bool strayKept;
    };
    const std::vector<Case> cases{
        {"encoder present", true, "installed encoder", "", true},
        {"encoder missing", false, "shipped encoder", "shipped decoder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = fs::temp_directory_path() / ("model-install-" + std::to_string(::getpid()));
        fs::remove_all(root);
        const fs::path shipped = root / "shipped";
        write(shipped / "Encoder.mlmodelc" / "model.mil", "shipped encoder");
        write(shipped / "Decoder.mlmodelc" / "model.mil", "shipped decoder");
        const fs::path installed = root / "data" / "Sonaric" / "Models" / ModelManager::parakeetFolderName;
        write(installed / "stray.txt", "left from before");
        if (c.encoderPresent) write(installed / "Encoder.mlmodelc" / "model.mil", "installed encoder");
        {
            ModelManager manager({root / "data", shipped});
            manager.waitForBundledInstall();
            EXPECT_TRUE(manager.availableModels()[0].isBundled);
            EXPECT_TRUE(manager.availableModels()[0].isDownloaded);
            manager.installBundledParakeetModel();  // again: the encoder is there now, nothing changes
        }
        EXPECT_EQ(read(installed / "Encoder.mlmodelc" / "model.mil"), c.encoderAfter);
        EXPECT_EQ(read(installed / "Decoder.mlmodelc" / "model.mil"), c.decoderAfter);
        EXPECT_EQ(fs::exists(installed / "stray.txt"), c.strayKept);
        // No half-made copy is left beside the model.
        for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
            EXPECT_EQ(entry.path().filename(), ModelManager::parakeetFolderName);
        }
        fs::remove_all(root);
    }
}

// A body in 1,000 pieces, of a length that does not divide evenly: at most one report per whole
// percent, each a new percent and rising, 0 % first and 100 % last; none without a length.
TEST(PercentProgress, ThinsAThousandPiecesToAtMostOneReportPerPercent) {
    struct Case {
        std::uint64_t length;
        std::size_t pieces;
    };
    for (const Case c : {Case{1'000'003, 1000}, Case{999, 1000}, Case{250'000, 1000}}) {
        SCOPED_TRACE(c.length);
        PercentProgress thinning;
        std::vector<double> reports;
        for (std::size_t piece = 0; piece <= c.pieces; ++piece) {
            if (const auto fraction = thinning.update(c.length * piece / c.pieces, c.length)) reports.push_back(*fraction);
        }
        ASSERT_FALSE(reports.empty());
        EXPECT_LE(reports.size(), 101u);
        EXPECT_EQ(reports.front(), 0.0);
        EXPECT_EQ(reports.back(), 1.0);
        for (std::size_t i = 1; i < reports.size(); ++i) {
            EXPECT_GT(std::floor(reports[i] * 100), std::floor(reports[i - 1] * 100));
        }
    }
    PercentProgress unknown;
    for (std::uint64_t received : {0u, 10u, 1000u}) EXPECT_FALSE(unknown.update(received, 0));
}

}  // namespace
}  // namespace murmly

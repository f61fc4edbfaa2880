#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Foundation/JsonReadingError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"
#include "Sonaric/OfflineDiarizer/PLDATransform.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";

std::vector<std::vector<float>> sineEmbeddings(size_t count) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(256));
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < 256; ++j) rows[i][j] = static_cast<float>(std::sin(0.37 * i + 0.11 * j));
    }
    return rows;
}

TEST(PLDATransformTest, ProjectsInBatchesOfThirtyTwoLikeTheReference) {
    std::ifstream file(fixtures / "plda-reference.json");
    const auto reference = nlohmann::json::parse(file);
    const auto expected = reference["rho"].get<std::vector<std::vector<double>>>();
    const PLDATransform transform(coreml::MLModel::load(fixtures / "PldaRho.mlmodelc"), {});
    const auto rows = transform.transform(sineEmbeddings(33));  // batches of 32 and 1
    // Its 128 x 256 weights run in BF16 where products do (8 significant bits per operand), or in
    // int8 (a 127th of each row's range per step in the activations).
    const double tolerance = compute::int8Products() ? 3e-2 : compute::reducedPrecisionProducts() ? 1e-2 : 1e-4;
    ASSERT_EQ(rows.size(), 33u);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        for (size_t k = 0; k < 128; ++k) EXPECT_NEAR(rows[i][k], expected[i][k], tolerance) << i << "," << k;
    }
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    EXPECT_NEAR(transform.transform(sineEmbeddings(1)[0])[3], expected[0][3], tolerance);
}

TEST(PLDATransformTest, RefusesEmbeddingsOfAnotherSize) {
    const PLDATransform transform(coreml::MLModel::load(fixtures / "PldaRho.mlmodelc"), {});
    auto rows = sineEmbeddings(3);
    rows[2].resize(255);
    try {
        transform.transform(rows);
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }
    try {
        transform.transform(rows[2]);
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Invalid configuration: Expected 256-dim embedding, got 255");
    }
}

TEST(PLDATransformTest, CosineSimilarityNeedsTwoNonZeroVectorsOf128) {
    const std::vector<double> a(128, 0.5), zero(128, 0.0);
    EXPECT_DOUBLE_EQ(PLDATransform::cosineSimilarity(a, a), 1.0);
    EXPECT_EQ(PLDATransform::cosineSimilarity(a, zero), 0.0);
    EXPECT_EQ(PLDATransform::cosineSimilarity({1, 2}, {1, 2}), 0.0);
}

// Standard Base64 of little-endian floats followed by `extra` bytes.
std::string base64Floats(const std::vector<float>& values, std::size_t extra = 0) {
    std::vector<std::uint8_t> bytes(values.size() * 4 + extra, 0);
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t chunk = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) | (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[chunk >> 18 & 63];
        out += alphabet[chunk >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[chunk >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
    }
    return out;
}

std::vector<float> psiOf(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t k = 0; k < count; ++k) values[k] = 0.5f + static_cast<float>(k);
    return values;
}

std::string psiFile(const std::string& data, const std::string& extraKeys = "") {
    return R"({"tensors":{"psi":{)" + extraKeys + R"("data_base64":")" + data + R"("}}})";
}

class PldaParametersTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("plda-params-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string failure() {
        try {
            OfflineDiarizerModels::readPldaPsi(dir);
        } catch (const OfflineDiarizationError& error) {
            return error.description();
        }
        return "no error";
    }
};

TEST_F(PldaParametersTest, ReadsTheFixtureAndPrefersTheFirstPath) {
    std::filesystem::create_directories(dir / "speaker-diarization-offline");
    std::filesystem::copy_file(fixtures / "plda-parameters.json", dir / "speaker-diarization-offline" / "plda-parameters.json");
    const auto psi = OfflineDiarizerModels::readPldaPsi(dir);
    std::ifstream file(fixtures / "plda-reference.json");
    EXPECT_EQ(psi, nlohmann::json::parse(file)["psi"].get<std::vector<double>>());
    const auto values = psiOf(128);
    const std::vector<double> widened(values.begin(), values.end());
    write(dir / "speaker-diarization-coreml" / "plda-parameters.json", psiFile(base64Floats(values)));
    EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(dir), widened);
    // Characters outside the alphabet are skipped; dtype and shape, when present, agree.
    std::string broken = base64Floats(values);
    broken.insert(10, "\\n");
    write(dir / "plda-parameters.json",
          R"({"other":1,"tensors":{"psi":{"dtype":"float32","shape":[128],"data_base64":")" + broken + R"("}}})");
    EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(dir), widened);
}

TEST_F(PldaParametersTest, ReportsMissingAndBrokenParameters) {
    EXPECT_EQ(failure(), "Processing failed: PLDA parameters file not found in " + dir.string());
    struct Case {
        const char* json;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"tensors":{}})", "Processing failed: Failed to decode PLDA psi parameters"},
        {R"([1, 2])", "Processing failed: Failed to decode PLDA psi parameters"},
        {R"({"tensors":{"psi":{"data_base64":5}}})", "Processing failed: Failed to decode PLDA psi parameters"},
        {R"({"tensors":{"psi":{"data_base64":"AAC"}}})", "Processing failed: Failed to decode PLDA psi parameters"},
        {R"({"tensors":{"psi":{"data_base64":"AACA"}}})", "Processing failed: PLDA psi tensor is empty"},
    };
    for (const auto& c : cases) {
        write(dir / "plda-parameters.json", c.json);
        EXPECT_EQ(failure(), c.expected) << c.json;
    }
    write(dir / "plda-parameters.json", "{not json");
    EXPECT_THROW(OfflineDiarizerModels::readPldaPsi(dir), foundation::JsonReadingError);
}

// A psi that would be read as something it is not (a speaker merge without a word, or a fallback
// to ones) is refused with the file and the value.
TEST_F(PldaParametersTest, RefusesPsiThatIsNotWhatTheFileStates) {
    auto withNan = psiOf(128);
    withNan[7] = std::nanf("");
    auto withInf = psiOf(128);
    withInf[0] = -INFINITY;
    const std::string file = (dir / "plda-parameters.json").string();
    const std::pair<std::string, std::string> cases[] = {
        {psiFile(base64Floats(withNan)), "psi value 7 is not a finite number"},
        {psiFile(base64Floats(withInf)), "psi value 0 is not a finite number"},
        {psiFile(base64Floats(psiOf(64))), "psi holds 64 values, the PLDA features have 128"},
        {psiFile(base64Floats(psiOf(129))), "psi holds 129 values, the PLDA features have 128"},
        {psiFile(base64Floats(psiOf(128), 2)), "psi holds 514 bytes, not a whole number of 32-bit floats"},
        {psiFile(base64Floats(psiOf(128)), R"("dtype":"float64",)"), R"(psi has the dtype "float64", not "float32")"},
        {psiFile(base64Floats(psiOf(128)), R"("shape":[64],)"), "psi has the shape [64] for 128 values"},
        {psiFile(base64Floats(psiOf(128)), R"("shape":[1,128],)"), "psi has the shape [1,128] for 128 values"},
    };
    for (const auto& [json, expected] : cases) {
        write(dir / "plda-parameters.json", json);
        EXPECT_EQ(failure(), "Processing failed: PLDA parameters " + file + ": " + expected) << json.substr(0, 80);
    }
}

}  // namespace
}  // namespace sonaric

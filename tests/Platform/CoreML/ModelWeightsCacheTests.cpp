// A model's prepared weights kept between loads: the load after the first reads them and predicts
// bit for bit what a load without any cache predicts; a damaged file or a changed model is
// rebuilt and predicts as the model uncached; a read-only model folder keeps its weights in the
// user's cache folder ($XDG_CACHE_HOME).

#include "ModelTestSupport.hpp"
#include "tests/support/StorageFaults.hpp"

#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace coreml {
namespace {

namespace fs = std::filesystem;
using compute::PreparedWeightsCache;
using Outcome = PreparedWeightsCache::Outcome;

// The weights the model stores (testing::writeCacheableModel), for the precision rule.
constexpr std::int64_t kCacheableModelWeights = 3 * 1024 * 1024 + 1024 + 2 * 4096 * 1024;

struct Loaded {
    Outcome outcome = Outcome::none;
    fs::path file;
    std::string problem;
    std::map<std::string, std::vector<float>> outputs;
};

Loaded loadAndPredict(const fs::path& folder) {
    auto model = mil::ProgramModel::load(folder, std::nullopt);
    PreparedWeightsCache::waitForWrites();
    Loaded loaded{model->preparedWeights().outcome, model->preparedWeights().file,
                  model->preparedWeights().problem, {}};
    const std::vector<float> input = testing::cacheableModelInput();
    mil::Tensor x = mil::Tensor::make(mil::DType::fp32, testing::kCacheableModelInputShape);
    std::copy(input.begin(), input.end(), x.f());
    for (auto& [name, value] : model->run({{"x", x}}, nullptr)) {
        loaded.outputs[name].assign(value.f(), value.f() + value.count());
    }
    return loaded;
}

// Every test's user cache folder is its own. On the fp32 path (MURMLY_COMPUTE_FP32=1, or a
// processor without BF16 units) the loader reads weights as floats and prepares none: nothing is
// kept then, and the tests stop at that.
class ModelWeightsCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (!compute::reducedPrecisionForModel(kCacheableModelWeights)) GTEST_SKIP() << "no weights are prepared on this product path";
        ::setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
        model = testing::writeCacheableModel(temp.path() / "Model.mlmodelc", 1);
    }
    void TearDown() override {
        if (model.empty()) return;
        std::error_code error;
        fs::permissions(model, fs::perms::owner_all, fs::perm_options::add, error);
    }
    // The outputs of the model without any cache: a copy in a folder that cannot be written, the
    // user's cache folder a file.
    std::map<std::string, std::vector<float>> uncached() {
        const fs::path copy = temp.path() / "uncached" / "Model.mlmodelc";
        fs::remove_all(copy.parent_path());
        fs::create_directories(copy.parent_path());
        fs::copy(model, copy, fs::copy_options::recursive);
        fs::remove(copy / "prepared-main.weights");
        fs::permissions(copy, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
        const std::string cache = std::getenv("XDG_CACHE_HOME");
        const fs::path blocked = temp.path() / "not-a-folder";
        std::ofstream(blocked) << "x";
        ::setenv("XDG_CACHE_HOME", blocked.c_str(), 1);
        Loaded loaded;
        {
            murmly::testing::WithoutFileOverride asUser;
            loaded = loadAndPredict(copy);
        }
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(loaded.outcome, Outcome::none);
        EXPECT_FALSE(loaded.problem.empty());
        return loaded.outputs;
    }

    testing::TempFolder temp;
    fs::path model;
};

TEST_F(ModelWeightsCache, TheNextLoadReadsWhatTheFirstKeptAndPredictsBitForBitAsUncached) {
    const Loaded first = loadAndPredict(model);
    EXPECT_EQ(first.outcome, Outcome::writing) << first.problem;
    EXPECT_EQ(first.file, model / "prepared-main.weights");
    const Loaded second = loadAndPredict(model);
    EXPECT_EQ(second.outcome, Outcome::read) << second.problem;
    EXPECT_EQ(second.file, first.file);
    const auto reference = uncached();
    ASSERT_EQ(reference.size(), 4u);
    EXPECT_TRUE(first.outputs == reference);
    EXPECT_TRUE(second.outputs == reference);
}

TEST_F(ModelWeightsCache, ADamagedFileOrAChangedModelIsRebuiltAndPredictsAsTheModelUncached) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& model)> change;
        bool modelChanged;
    };
    const Case cases[] = {
        {"the file cut short", [](const fs::path& m) { fs::resize_file(m / "prepared-main.weights", 1 << 20); }, false},
        {"a byte of the weights flipped", [](const fs::path& m) {
             std::fstream f(m / "prepared-main.weights", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(5 << 20);
             f.put('\x5a');
         }, false},
        {"the weights file rewritten with other values", [](const fs::path& m) {
             const auto modified = fs::last_write_time(m / "weights" / "weight.bin");
             testing::writeCacheableModel(m, 2);
             // File times tick in steps of a few milliseconds: the rewrite is dated later for certain.
             fs::last_write_time(m / "weights" / "weight.bin", modified + std::chrono::seconds(2));
         }, true},
    };
    const auto before = loadAndPredict(model).outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(model);
        const Loaded rebuilt = loadAndPredict(model);
        EXPECT_EQ(rebuilt.outcome, Outcome::writing) << rebuilt.problem;
        const Loaded read = loadAndPredict(model);
        EXPECT_EQ(read.outcome, Outcome::read) << read.problem;
        const auto reference = uncached();
        EXPECT_TRUE(rebuilt.outputs == reference);
        EXPECT_TRUE(read.outputs == reference);
        EXPECT_EQ(rebuilt.outputs == before, !c.modelChanged);
    }
}

TEST_F(ModelWeightsCache, AReadOnlyModelFolderKeepsItsWeightsInTheUserCacheFolder) {
    fs::permissions(model, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    // Root writes any folder: the test takes a normal user's rights.
    murmly::testing::WithoutFileOverride asUser;
    const Loaded first = loadAndPredict(model);
    EXPECT_EQ(first.outcome, Outcome::writing) << first.problem;
    EXPECT_EQ(first.file.parent_path(), temp.path() / "cache" / "Murmly" / "PreparedWeights");
    EXPECT_FALSE(fs::exists(model / "prepared-main.weights"));
    const Loaded second = loadAndPredict(model);
    EXPECT_EQ(second.outcome, Outcome::read) << second.problem;
    EXPECT_EQ(second.file, first.file);
    EXPECT_TRUE(second.outputs == first.outputs);
}

}  // namespace
}  // namespace coreml

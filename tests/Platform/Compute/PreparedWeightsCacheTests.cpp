// The prepared-weights cache on a model folder of its own: the file written at the first load and
// read at the next on either product path, every kind of damage and every other key rebuilt,
// the user's cache folder beside a read-only model, and nothing that fails a load.

#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "tests/support/StorageFaults.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using compute::PreparedWeights;
using compute::PreparedWeightsCache;
using Outcome = PreparedWeightsCache::Outcome;

class CacheScratch {
public:
    CacheScratch() {
        path_ = fs::temp_directory_path() / ("prepared-cache-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_ / "model" / "weights");
        std::ofstream(path_ / "model" / "model.mil") << "program(1.0)\n";
        std::ofstream(path_ / "model" / "weights" / "weight.bin", std::ios::binary) << std::string(4096, 'w');
    }
    ~CacheScratch() {
        std::error_code error;
        fs::permissions(model(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::permissions(userCache(), fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(path_, error);
    }
    fs::path model() const { return path_ / "model"; }
    // The files the weights come from, as a model's program names them: the program and every
    // weight file.
    std::vector<fs::path> sources() const {
        std::vector<fs::path> files{"model.mil"};
        std::error_code error;
        for (fs::directory_iterator it(model() / "weights", error), end; !error && it != end; it.increment(error)) {
            files.push_back(fs::path("weights") / it->path().filename());
        }
        return files;
    }
    fs::path userCache() const { return path_ / "cache"; }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// The weights of a small model in fp16, as a weight file stores them: five matrices of 8 million
// weights together (16 MB as BF16, 8 MB as int8, 32 MB as floats), so that they are worth keeping.
struct CacheModelWeights {
    struct Matrix {
        std::int64_t k, n;
        std::vector<std::uint16_t> halves;
    };
    std::vector<Matrix> matrices;
    CacheModelWeights() {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (const auto& [k, n] : {std::pair<std::int64_t, std::int64_t>{1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 4096}}) {
            Matrix m{k, n, std::vector<std::uint16_t>(static_cast<std::size_t>(k * n))};
            for (auto& h : m.halves) h = compute::floatToHalf(value(random));
            matrices.push_back(std::move(m));
        }
    }
    PreparedWeights fresh(std::size_t index, bool reduced) const {
        const Matrix& m = matrices[index];
        return PreparedWeights::prepare(m.halves.data(), PreparedWeights::Source::fp16, true, m.k, m.n, m.k, reduced);
    }
    // Every matrix through the cache; `made` counts the ones prepared afresh.
    std::vector<PreparedWeights> through(PreparedWeightsCache& cache, bool reduced, int& made) const {
        std::vector<PreparedWeights> weights;
        for (std::size_t i = 0; i < matrices.size(); ++i) {
            weights.push_back(cache.prepare("matrix " + std::to_string(i) + (reduced ? " reduced" : " fp32"), [&] {
                ++made;
                return fresh(i, reduced);
            }));
        }
        cache.finish();
        PreparedWeightsCache::waitForWrites();
        return weights;
    }
};

const CacheModelWeights& cacheModelWeights() {
    static const CacheModelWeights weights;
    return weights;
}

// fp32, and the processor's reduced path (BF16, or int8 without BF16 units) where it has one.
std::vector<bool> productPaths() {
    std::vector<bool> paths{false};
    if (PreparedWeights::reducedPath() != PreparedWeights::Path::fp32) paths.push_back(true);
    return paths;
}

// The weights hold the same bytes as the ones prepared without a cache.
void expectSameAsFresh(const std::vector<PreparedWeights>& weights, bool reduced) {
    ASSERT_EQ(weights.size(), cacheModelWeights().matrices.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const PreparedWeights fresh = cacheModelWeights().fresh(i, reduced);
        const auto a = weights[i].image(), b = fresh.image();
        ASSERT_EQ(a.numbers, b.numbers) << "matrix " << i;
        ASSERT_EQ(a.arrays.size(), b.arrays.size());
        for (std::size_t k = 0; k < a.arrays.size(); ++k) {
            ASSERT_EQ(a.arrays[k].size(), b.arrays[k].size());
            EXPECT_EQ(std::memcmp(a.arrays[k].data(), b.arrays[k].data(), a.arrays[k].size()), 0) << "matrix " << i;
        }
    }
}

PreparedWeightsCache::Key keyOf(const CacheScratch& scratch) { return PreparedWeightsCache::Key::current(scratch.model(), scratch.sources(), "main"); }

TEST(PreparedWeightsCache, KeepsEveryFormBesideTheModelAndReadsItAtTheNextLoad) {
    for (const bool reduced : productPaths()) {
        SCOPED_TRACE(reduced ? "reduced" : "fp32");
        CacheScratch scratch;
        int made = 0;
        PreparedWeightsCache first(scratch.model(), scratch.sources(), "main", scratch.userCache());
        const auto written = cacheModelWeights().through(first, reduced, made);
        EXPECT_EQ(made, 5);
        EXPECT_EQ(first.report().outcome, Outcome::writing) << first.report().problem;
        EXPECT_EQ(first.report().file, scratch.model() / "prepared-main.weights");
        EXPECT_GE(fs::file_size(first.report().file), PreparedWeightsCache::kMinimumBytes);
        EXPECT_FALSE(fs::exists(scratch.userCache()));
        expectSameAsFresh(written, reduced);

        made = 0;
        PreparedWeightsCache second(scratch.model(), scratch.sources(), "main", scratch.userCache());
        const auto read = cacheModelWeights().through(second, reduced, made);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(second.report().outcome, Outcome::read) << second.report().problem;
        EXPECT_EQ(second.report().bytes, fs::file_size(first.report().file));
        expectSameAsFresh(read, reduced);

        // Weights read side by side are joined where they lie, and multiply as a joined copy does.
        const PreparedWeights joined = PreparedWeights::join({read[0], read[1], read[2]});
        EXPECT_EQ(joined.image().arrays[0].data(), read[0].image().arrays[0].data());
        const PreparedWeights copied = PreparedWeights::join({written[0], written[1], written[2]});
        std::vector<float> a(37 * 1024);
        std::mt19937 random(5);
        for (float& v : a) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
        std::vector<std::vector<float>> fromJoined(3, std::vector<float>(37 * 1024)), fromCopy = fromJoined;
        joined.multiplyParts(compute::ThreadPool::shared(), false, 37, a.data(), 1024,
                             {{fromJoined[0].data(), 1024, nullptr}, {fromJoined[1].data(), 1024, nullptr}, {fromJoined[2].data(), 1024, nullptr}});
        copied.multiplyParts(compute::ThreadPool::shared(), false, 37, a.data(), 1024,
                             {{fromCopy[0].data(), 1024, nullptr}, {fromCopy[1].data(), 1024, nullptr}, {fromCopy[2].data(), 1024, nullptr}});
        EXPECT_EQ(fromJoined, fromCopy);

        // The weights read are the process's own: a file cut short afterwards, in place (another
        // program, a full disk), takes nothing from them.
        fs::resize_file(first.report().file, 0);
        expectSameAsFresh(read, reduced);
    }
}

// Bytes of the file changed in place, as a disk or another program might.
void flipByte(const fs::path& file, std::uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x10));
}

TEST(PreparedWeightsCache, AFileDamagedOrMadeForAnotherKeyIsRebuiltNeverUsed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const CacheScratch&)> damage;
        std::function<void(PreparedWeightsCache::Key&)> otherKey;
    };
    const auto none = [](PreparedWeightsCache::Key&) {};
    const auto intact = [](const fs::path&, const CacheScratch&) {};
    const Case cases[] = {
        {"cut to half its size", [](const fs::path& f, const CacheScratch&) { fs::resize_file(f, fs::file_size(f) / 2); }, none},
        {"one byte short", [](const fs::path& f, const CacheScratch&) { fs::resize_file(f, fs::file_size(f) - 1); }, none},
        {"one byte longer", [](const fs::path& f, const CacheScratch&) { std::ofstream(f, std::ios::app) << 'x'; }, none},
        {"empty", [](const fs::path& f, const CacheScratch&) { fs::resize_file(f, 0); }, none},
        {"a byte of the header flipped", [](const fs::path& f, const CacheScratch&) { flipByte(f, 9); }, none},
        {"a byte of the weights flipped", [](const fs::path& f, const CacheScratch&) { flipByte(f, 4096 + 3 * (1 << 20) + 17); }, none},
        {"a byte of the last weights flipped", [](const fs::path& f, const CacheScratch&) { flipByte(f, fs::file_size(f) - 5000); }, none},
        {"a byte of the table flipped", [](const fs::path& f, const CacheScratch&) { flipByte(f, fs::file_size(f) - 3); }, none},
        {"another file altogether", [](const fs::path& f, const CacheScratch&) { std::ofstream(f, std::ios::trunc) << std::string(8192, 'z'); }, none},
        {"another format version", intact, [](PreparedWeightsCache::Key& k) { ++k.format; }},
        {"another layout of the prepared forms", intact, [](PreparedWeightsCache::Key& k) { ++k.layout; }},
        {"another processor path", intact, [](PreparedWeightsCache::Key& k) { k.processor = "cpu cap=avx2 features=avx,avx2,fma,f16c, products=fp32"; }},
        {"a model file changed", [](const fs::path&, const CacheScratch& s) {
             const fs::path weights = s.model() / "weights" / "weight.bin";
             const auto modified = fs::last_write_time(weights);
             std::ofstream(weights, std::ios::binary | std::ios::trunc) << std::string(4096, 'v');
             // File times tick in steps of a few milliseconds: the rewrite is dated later for certain.
             fs::last_write_time(weights, modified + std::chrono::seconds(2));
         }, none},
        {"a model file added", [](const fs::path&, const CacheScratch& s) { std::ofstream(s.model() / "weights" / "weight1.bin") << "w"; }, none},
    };
    // On one product path: the file is checked the same way whatever it holds.
    const bool reduced = productPaths().back();
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CacheScratch scratch;
            int made = 0;
            {
                PreparedWeightsCache first(scratch.model(), scratch.sources(), "main", scratch.userCache());
                cacheModelWeights().through(first, reduced, made);
                ASSERT_EQ(first.report().outcome, Outcome::writing);
            }
            const fs::path file = scratch.model() / "prepared-main.weights";
            c.damage(file, scratch);
            PreparedWeightsCache::Key key = keyOf(scratch);
            c.otherKey(key);

            made = 0;
            PreparedWeightsCache again(scratch.model(), "main", scratch.userCache(), key);
            const auto rebuilt = cacheModelWeights().through(again, reduced, made);
            EXPECT_EQ(made, 5);
            EXPECT_EQ(again.report().outcome, Outcome::writing) << again.report().problem;
            EXPECT_EQ(again.report().file, file);
            expectSameAsFresh(rebuilt, reduced);

            made = 0;
            PreparedWeightsCache third(scratch.model(), "main", scratch.userCache(), key);
            expectSameAsFresh(cacheModelWeights().through(third, reduced, made), reduced);
            EXPECT_EQ(made, 0);
            EXPECT_EQ(third.report().outcome, Outcome::read) << third.report().problem;
        }
    }
}

TEST(PreparedWeightsCache, ARemovedOrStaleFileIsRebuiltAndAFileOfAnotherFunctionIsLeftAlone) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    int made = 0;
    {
        PreparedWeightsCache main(scratch.model(), scratch.sources(), "main", scratch.userCache());
        cacheModelWeights().through(main, reduced, made);
        PreparedWeightsCache other(scratch.model(), scratch.sources(), "decode step", scratch.userCache());
        cacheModelWeights().through(other, reduced, made);
        EXPECT_EQ(other.report().file.parent_path(), scratch.model());
        EXPECT_NE(other.report().file, main.report().file);
    }
    // Each function's file is not a model file to the other's key.
    made = 0;
    PreparedWeightsCache main(scratch.model(), scratch.sources(), "main", scratch.userCache());
    cacheModelWeights().through(main, reduced, made);
    EXPECT_EQ(made, 0);
    fs::remove(scratch.model() / "prepared-main.weights");
    PreparedWeightsCache gone(scratch.model(), scratch.sources(), "main", scratch.userCache());
    cacheModelWeights().through(gone, reduced, made);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(gone.report().outcome, Outcome::writing);
    EXPECT_TRUE(gone.report().problem.empty()) << gone.report().problem;
}

TEST(PreparedWeightsCache, BesideAReadOnlyModelTheUserCacheFolderHoldsTheFile) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    fs::permissions(scratch.model(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    {
        // Root writes any folder: the test takes a normal user's rights.
        murmly::testing::WithoutFileOverride asUser;
        int made = 0;
        PreparedWeightsCache first(scratch.model(), scratch.sources(), "main", scratch.userCache());
        cacheModelWeights().through(first, reduced, made);
        EXPECT_EQ(first.report().outcome, Outcome::writing) << first.report().problem;
        EXPECT_EQ(first.report().file, first.fallbackPath());
        EXPECT_EQ(first.report().file.parent_path(), scratch.userCache());
        EXPECT_FALSE(fs::exists(scratch.model() / "prepared-main.weights"));

        made = 0;
        PreparedWeightsCache second(scratch.model(), scratch.sources(), "main", scratch.userCache());
        expectSameAsFresh(cacheModelWeights().through(second, reduced, made), reduced);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(second.report().outcome, Outcome::read);
        EXPECT_EQ(second.report().file, first.fallbackPath());
    }
    // Once the model's folder can be written, a new file goes there and the user's copy goes.
    fs::permissions(scratch.model(), fs::perms::owner_write, fs::perm_options::add);
    const fs::path weights = scratch.model() / "weights" / "weight.bin";
    fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(2));
    int made = 0;
    PreparedWeightsCache moved(scratch.model(), scratch.sources(), "main", scratch.userCache());
    cacheModelWeights().through(moved, reduced, made);
    EXPECT_EQ(moved.report().file, scratch.model() / "prepared-main.weights");
    EXPECT_FALSE(fs::exists(moved.fallbackPath()));
}

TEST(PreparedWeightsCache, ACacheThatCannotBeWrittenAnywhereNeverFailsTheLoad) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    fs::create_directories(scratch.userCache());
    for (const fs::path& folder : {scratch.model(), scratch.userCache()}) {
        fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
    murmly::testing::WithoutFileOverride asUser;
    int made = 0;
    PreparedWeightsCache cache(scratch.model(), scratch.sources(), "main", scratch.userCache());
    expectSameAsFresh(cacheModelWeights().through(cache, reduced, made), reduced);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(cache.report().outcome, Outcome::none);
    EXPECT_NE(cache.report().problem.find("cannot create a file"), std::string::npos) << cache.report().problem;
    EXPECT_TRUE(fs::is_empty(scratch.userCache()));
}

TEST(PreparedWeightsCache, SmallModelsAreNotKept) {
    CacheScratch scratch;
    std::vector<float> w(512 * 512, 0.25f);
    int made = 0;
    PreparedWeightsCache cache(scratch.model(), scratch.sources(), "main", scratch.userCache());
    for (int i = 0; i < 3; ++i) {
        cache.prepare("small " + std::to_string(i), [&] {
            ++made;
            return PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, 512, 512, 512);
        });
    }
    cache.finish();
    PreparedWeightsCache::waitForWrites();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(cache.report().outcome, Outcome::none);
    EXPECT_FALSE(fs::exists(cache.besidePath()));
    EXPECT_FALSE(fs::exists(scratch.userCache()));
}

TEST(PreparedWeightsCache, TheUserCacheFolderKeepsOnlyFilesOfModelsThatExistAndOfWritersAtWork) {
    CacheScratch gone, kept;
    const bool reduced = productPaths().back();
    const fs::path userCache = kept.userCache();
    fs::create_directories(userCache);
    // Left behind by writers: one that ended long ago, one still at work (it holds its lock), one
    // that has only just begun.
    const fs::path abandoned = userCache / ".0123456789abcdef-model-main.weights.Ab12Cd";
    const fs::path atWork = userCache / ".0123456789abcdef-model-main.weights.Ef34Gh";
    const fs::path justBegun = userCache / ".0123456789abcdef-model-main.weights.Ij56Kl";
    for (const fs::path& f : {abandoned, atWork, justBegun}) std::ofstream(f) << "partial";
    for (const fs::path& f : {abandoned, atWork}) fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const int lockHolder = ::open(atWork.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lockHolder, LOCK_EX), 0);

    for (const CacheScratch* scratch : {&gone, &kept}) {
        fs::permissions(scratch->model(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
    std::vector<fs::path> files;
    {
        murmly::testing::WithoutFileOverride asUser;
        for (const CacheScratch* scratch : {&gone, &kept}) {
            int made = 0;
            PreparedWeightsCache cache(scratch->model(), scratch->sources(), "main", userCache);
            cacheModelWeights().through(cache, reduced, made);
            ASSERT_EQ(cache.report().outcome, Outcome::writing) << cache.report().problem;
            files.push_back(cache.report().file);
        }
    }
    EXPECT_TRUE(fs::exists(files[0]));
    fs::permissions(gone.model(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(gone.model());
    // The next file written there: the one whose model is gone goes with the abandoned writer's.
    const fs::path weights = kept.model() / "weights" / "weight.bin";
    fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(2));
    fs::last_write_time(justBegun, fs::file_time_type::clock::now());
    {
        murmly::testing::WithoutFileOverride asUser;
        int made = 0;
        PreparedWeightsCache cache(kept.model(), kept.sources(), "main", userCache);
        cacheModelWeights().through(cache, reduced, made);
        EXPECT_EQ(made, 5);
        EXPECT_EQ(cache.report().file, files[1]);
    }
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(atWork));
    EXPECT_TRUE(fs::exists(justBegun));
    ::close(lockHolder);
}


// A first load of the scratch model: its file written beside it.
void keepOnce(const CacheScratch& scratch, bool reduced) {
    int made = 0;
    PreparedWeightsCache first(scratch.model(), scratch.sources(), "main", scratch.userCache());
    cacheModelWeights().through(first, reduced, made);
    ASSERT_EQ(first.report().outcome, Outcome::writing) << first.report().problem;
}

// Temporary files of this process's writers still on disk in `folder`: by name, or held open
// after they were removed (their space is not given back until they are closed).
std::vector<std::string> writerFilesHeld(const fs::path& folder) {
    std::vector<std::string> held;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".prepared-")) held.push_back(name);
    }
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (target.find("/.prepared-") != std::string::npos) held.push_back(target);
    }
    return held;
}

// A write that fails (here a file-size limit, as a full disk fails a write) closes and removes
// its temporary file at once, on the writer's thread, while the process goes on: its space is
// not held until the next load or the process's end.
TEST(PreparedWeightsCache, AFailedWriteLetsGoOfItsFileAndItsSpaceAtOnce) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    rlimit limit = saved;
    limit.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    PreparedWeightsCache cache(scratch.model(), scratch.sources(), "main", scratch.userCache());
    int made = 0;
    for (std::size_t i = 0; i < cacheModelWeights().matrices.size(); ++i) {
        cache.prepare("matrix " + std::to_string(i), [&] {
            ++made;
            return cacheModelWeights().fresh(i, reduced);
        });
    }
    cache.finish();
    EXPECT_EQ(made, 5);
    std::vector<std::string> held = writerFilesHeld(scratch.model());
    for (int wait = 0; wait < 400 && !held.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = writerFilesHeld(scratch.model());
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(held.empty()) << held.front();
    EXPECT_FALSE(fs::exists(scratch.model() / "prepared-main.weights"));
    PreparedWeightsCache::waitForWrites();

    // The next load writes it whole.
    made = 0;
    PreparedWeightsCache again(scratch.model(), scratch.sources(), "main", scratch.userCache());
    expectSameAsFresh(cacheModelWeights().through(again, reduced, made), reduced);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(again.report().outcome, Outcome::writing) << again.report().problem;
    EXPECT_TRUE(fs::exists(scratch.model() / "prepared-main.weights"));
}

// Temporary files that writers left behind (a process killed as it wrote), beside the model and
// in the user's cache folder, are removed by the next load once abandoned: no writer holds them,
// and they are a few seconds old, whatever their date (a clock set back after a crash leaves one
// dated ahead). A load that only reads the cache does it too. A temporary just begun, one a writer
// at work holds, and the user's own hidden files with names of the same shape stay.
TEST(PreparedWeightsCache, ALoadThatOnlyReadsRemovesTemporariesWritersLeftBehind) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    keepOnce(scratch, reduced);
    fs::create_directories(scratch.userCache());
    enum class Place { model, userCache };
    struct Case {
        const char* name;
        Place place;
        const char* file;
        std::chrono::seconds age;  // negative: dated ahead
        bool locked;
        bool removed;
    };
    using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
    const Case cases[] = {
        {"a writer's, an hour old", Place::model, ".prepared-main.weights.Ab12Cd", hours(1), false, true},
        {"a writer's in the user cache, an hour old", Place::userCache, ".0123456789abcdef-model-main.weights.Ab12Cd", hours(1), false, true},
        {"a writer's of another function", Place::model, ".prepared-decode_step.weights.Zz99Yy", hours(1), false, true},
        {"a writer's killed half a minute before this start", Place::model, ".prepared-main.weights.Kk30Ss", seconds(30), false, true},
        {"a writer's dated three hours ahead", Place::model, ".prepared-main.weights.Ff3hAh", -hours(3), false, true},
        {"a writer's just begun", Place::model, ".prepared-main.weights.Ij56Kl", seconds(0), false, false},
        {"a writer's at work, an hour old", Place::model, ".prepared-main.weights.Wk00Lk", hours(1), true, false},
        {"the user's checksum file", Place::model, ".model.weights.sha256", minutes(10), false, false},
        {"the user's notes", Place::model, ".notes.weights.backup", minutes(10), false, false},
        {"the user's versioned file", Place::model, ".x.weights.2025v1", minutes(10), false, false},
    };
    std::vector<int> lockHolders;
    for (const Case& c : cases) {
        const fs::path file = (c.place == Place::model ? scratch.model() : scratch.userCache()) / c.file;
        std::ofstream(file) << std::string(1 << 16, 'p');
        fs::last_write_time(file, fs::file_time_type::clock::now() - c.age);
        if (c.locked) {
            lockHolders.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(lockHolders.back(), LOCK_EX), 0);
        }
    }
    int made = 0;
    PreparedWeightsCache reading(scratch.model(), scratch.sources(), "main", scratch.userCache());
    cacheModelWeights().through(reading, reduced, made);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(reading.report().outcome, Outcome::read) << reading.report().problem;
    for (const Case& c : cases) {
        const fs::path file = (c.place == Place::model ? scratch.model() : scratch.userCache()) / c.file;
        EXPECT_EQ(fs::exists(file), !c.removed) << c.name;
    }
    for (const int fd : lockHolders) ::close(fd);
}

// A writer killed just before a load began (a start right after a crash) leaves a temporary too
// new for that load to call abandoned. The load's own write removes it once it can, in the same
// session: the model is not loaded again before the session ends. The test waits as an
// application runs on, not for the writes.
TEST(PreparedWeightsCache, ATemporaryLeftJustBeforeALoadThatWritesGoesInThatSession) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    const fs::path left = scratch.model() / ".prepared-main.weights.Kk9Ll8";
    std::ofstream(left) << std::string(1 << 16, 'p');  // unlocked, dated now
    PreparedWeightsCache cache(scratch.model(), scratch.sources(), "main", scratch.userCache());
    for (std::size_t i = 0; i < cacheModelWeights().matrices.size(); ++i) {
        cache.prepare("matrix " + std::to_string(i), [&] { return cacheModelWeights().fresh(i, reduced); });
    }
    cache.finish();
    EXPECT_EQ(cache.report().outcome, Outcome::writing) << cache.report().problem;
    const auto start = std::chrono::steady_clock::now();
    while ((fs::exists(left) || !fs::exists(scratch.model() / "prepared-main.weights")) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(fs::exists(scratch.model() / "prepared-main.weights"));
    EXPECT_FALSE(fs::exists(left)) << "still there 40 s into the session";
    PreparedWeightsCache::waitForWrites();
}

// A file that another user owns, or that others than its owner may write, could hold any
// weights with checksums to match: it is never read, beside the model or in the user's cache
// folder. The weights are prepared afresh, and the file written in its place is the user's own;
// another user's file beside the model is left to them, and this user's kept in the user's cache.
TEST(PreparedWeightsCache, AFileOfAnotherUserOrWritableByOthersIsNeverRead) {
    const bool reduced = productPaths().back();
    constexpr uid_t kAnotherUser = 65534;  // nobody
    struct Case {
        const char* name;
        bool inUserCache;
        uid_t owner;  // the file's owner; the process's own user when it is this one
        fs::perms mode;
    };
    const uid_t self = ::geteuid();
    using P = fs::perms;
    const Case cases[] = {
        {"beside, another user's", false, kAnotherUser, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {"beside, writable by everyone", false, self, P::owner_read | P::owner_write | P::group_all | P::others_read | P::others_write},
        {"beside, writable by its group", false, self, P::owner_read | P::owner_write | P::group_read | P::group_write},
        {"in the user cache, another user's", true, kAnotherUser, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {"in the user cache, writable by others", true, self, P::owner_read | P::owner_write | P::others_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheScratch scratch;
        if (c.inUserCache) {
            fs::permissions(scratch.model(), P::owner_write | P::group_write | P::others_write, fs::perm_options::remove);
        }
        fs::path file;
        {
            murmly::testing::WithoutFileOverride asUser;
            int made = 0;
            PreparedWeightsCache first(scratch.model(), scratch.sources(), "main", scratch.userCache());
            cacheModelWeights().through(first, reduced, made);
            ASSERT_EQ(first.report().outcome, Outcome::writing) << first.report().problem;
            file = first.report().file;
            ASSERT_EQ(file.parent_path(), c.inUserCache ? scratch.userCache() : scratch.model());
        }
        if (c.owner != self && ::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            std::printf("skipped: files cannot be given to another user here\n");
            continue;
        }
        fs::permissions(file, c.mode);
        murmly::testing::WithoutFileOverride asUser;
        int made = 0;
        PreparedWeightsCache refused(scratch.model(), scratch.sources(), "main", scratch.userCache());
        expectSameAsFresh(cacheModelWeights().through(refused, reduced, made), reduced);
        EXPECT_EQ(made, 5) << "the weights were read from a file others could have written";
        EXPECT_EQ(refused.report().outcome, Outcome::writing) << refused.report().problem;
        const bool leftToItsOwner = !c.inUserCache && c.owner != self;
        EXPECT_EQ(refused.report().file, leftToItsOwner ? refused.fallbackPath() : file);
        struct stat st {};
        ASSERT_EQ(::stat(refused.report().file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, self);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, leftToItsOwner ? c.owner : self);
        made = 0;
        PreparedWeightsCache third(scratch.model(), scratch.sources(), "main", scratch.userCache());
        cacheModelWeights().through(third, reduced, made);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(third.report().outcome, Outcome::read) << third.report().problem;
    }
}

// A FIFO or a link where the cache file would be is neither opened to wait nor followed: the
// weights are prepared and the file written in its place. A folder there, which no file can
// replace, is left, and the file kept in the user's cache folder. A FIFO named like a writer's
// temporary file does not stop a load either.
TEST(PreparedWeightsCache, AnythingButARegularFileNamedLikeTheCacheIsIgnoredAndReplaced) {
    const bool reduced = productPaths().back();
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const CacheScratch&)> put;
        bool replaced = true;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f, const CacheScratch&) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
         }},
        {"a link to a whole file of this model", [](const fs::path& f, const CacheScratch& s) {
             fs::copy_file(f, s.path() / "elsewhere.weights");
             fs::remove(f);
             fs::create_symlink(s.path() / "elsewhere.weights", f);
         }},
        {"a folder", [](const fs::path& f, const CacheScratch&) {
             fs::remove(f);
             fs::create_directory(f);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheScratch scratch;
        keepOnce(scratch, reduced);
        const fs::path file = scratch.model() / "prepared-main.weights";
        c.put(file, scratch);
        const fs::path fifo = scratch.model() / ".prepared-main.weights.Ff00Ff";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        const timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, fifo.c_str(), old, 0);
        int made = 0;
        PreparedWeightsCache again(scratch.model(), scratch.sources(), "main", scratch.userCache());
        expectSameAsFresh(cacheModelWeights().through(again, reduced, made), reduced);
        EXPECT_EQ(made, 5);
        EXPECT_EQ(again.report().outcome, Outcome::writing) << again.report().problem;
        EXPECT_EQ(again.report().file, c.replaced ? file : again.fallbackPath());
        EXPECT_TRUE(c.replaced ? fs::is_regular_file(fs::symlink_status(file)) : fs::is_directory(fs::symlink_status(file)));
        made = 0;
        PreparedWeightsCache third(scratch.model(), scratch.sources(), "main", scratch.userCache());
        cacheModelWeights().through(third, reduced, made);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(third.report().outcome, Outcome::read) << third.report().problem;
    }
}

// One read-only model reached through three links and its own path has one file in the user's
// cache folder, which each path reads.
TEST(PreparedWeightsCache, AModelReachedThroughLinksHasOneFileInTheUserCacheFolder) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    std::vector<fs::path> paths{scratch.model()};
    for (const char* link : {"one", "two", "three"}) {
        fs::create_directory_symlink(scratch.model(), scratch.path() / link);
        paths.push_back(scratch.path() / link);
    }
    fs::permissions(scratch.model(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    murmly::testing::WithoutFileOverride asUser;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k].string());
        int made = 0;
        PreparedWeightsCache cache(paths[k], scratch.sources(), "main", scratch.userCache());
        cacheModelWeights().through(cache, reduced, made);
        EXPECT_EQ(made, k == 0 ? 5 : 0);
        EXPECT_EQ(cache.report().outcome, k == 0 ? Outcome::writing : Outcome::read) << cache.report().problem;
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(scratch.userCache())) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files.size(), 1u);
}

// A model file that cannot be keyed (one the program names that is missing, or a folder where a
// file should be): no file is read or written, and the weights are prepared.
TEST(PreparedWeightsCache, AModelWhoseFilesCannotAllBeKeyedHasNoCache) {
    const bool reduced = productPaths().back();
    for (const char* unkeyable : {"weights/missing.bin", "weights"}) {
        SCOPED_TRACE(unkeyable);
        CacheScratch scratch;
        std::vector<fs::path> files = scratch.sources();
        files.push_back(unkeyable);
        int made = 0;
        PreparedWeightsCache cache(scratch.model(), files, "main", scratch.userCache());
        expectSameAsFresh(cacheModelWeights().through(cache, reduced, made), reduced);
        EXPECT_EQ(made, 5);
        EXPECT_EQ(cache.report().outcome, Outcome::none);
        EXPECT_NE(cache.report().problem.find(unkeyable), std::string::npos) << cache.report().problem;
        EXPECT_FALSE(fs::exists(scratch.model() / "prepared-main.weights"));
        EXPECT_FALSE(fs::exists(scratch.userCache()));
    }
}


// A disk without room for the file and a margin besides (here a 1 MB tmpfs as the user's cache
// folder of a read-only model) gets no file: nothing is written there, and the report says why.
TEST(PreparedWeightsCache, ADiskWithoutRoomForTheFileGetsNone) {
    CacheScratch scratch;
    const bool reduced = productPaths().back();
    murmly::testing::FullDisk small(scratch.userCache());
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (no CAP_SYS_ADMIN)";
    fs::permissions(scratch.model(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    murmly::testing::WithoutFileOverride asUser;
    int made = 0;
    PreparedWeightsCache cache(scratch.model(), scratch.sources(), "main", scratch.userCache());
    expectSameAsFresh(cacheModelWeights().through(cache, reduced, made), reduced);
    EXPECT_EQ(made, 5);
    EXPECT_EQ(cache.report().outcome, Outcome::none);
    EXPECT_NE(cache.report().problem.find("no room"), std::string::npos) << cache.report().problem;
    EXPECT_TRUE(fs::is_empty(scratch.userCache()));
}

}  // namespace

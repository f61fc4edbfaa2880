// A model's prepared weights kept between loads: the load after the first reads them and predicts
// bit for bit what a load without any cache predicts; a damaged file or a changed model is
// rebuilt and predicts as the model uncached; a read-only model folder keeps its weights in the
// user's cache folder ($XDG_CACHE_HOME).

#include "ModelTestSupport.hpp"
#include "tests/support/StorageFaults.hpp"

#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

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
    std::map<std::string, std::vector<float>> uncached() { return uncachedOf(model); }
    std::map<std::string, std::vector<float>> uncachedOf(const fs::path& source) {
        const fs::path copy = temp.path() / "uncached" / "Model.mlmodelc";
        fs::remove_all(copy.parent_path());
        fs::create_directories(copy.parent_path());
        fs::copy(source, copy, fs::copy_options::recursive);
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


// Changes that keep a weight file's old key where only its path, size, modification time and
// inode are keyed, each on a cached model: the file rewritten in place at the same size with its
// modification time set back (cp -p, rsync --inplace -t, an archive unpacked over the folder);
// the model's `weights` folder a link, switched to another folder; a subfolder the user cannot
// read beside the weights, which are then replaced the ordinary way. Each next load prepares the
// weights afresh and predicts what the new weights predict uncached. The unreadable folder binds
// root too: the loads take a normal user's rights.
TEST_F(ModelWeightsCache, EveryChangeOfAWeightFileIsANewKey) {
    const fs::path other = testing::writeCacheableModel(temp.path() / "Other.mlmodelc", 2);
    ASSERT_EQ(fs::file_size(other / "weights" / "weight.bin"), fs::file_size(model / "weights" / "weight.bin"));
    const auto before = uncached();
    const auto after = uncachedOf(other);
    ASSERT_FALSE(before == after);
    const auto copyModel = [&](const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy(model, to, fs::copy_options::recursive);
        return to;
    };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> make;
        std::function<void(const fs::path& folder)> change;
    };
    const Case cases[] = {
        {"rewritten in place at the same size, its modification time restored",
         [&](const fs::path& root) { return copyModel(root / "Model.mlmodelc"); },
         [&](const fs::path& folder) {
             const fs::path file = folder / "weights" / "weight.bin";
             struct stat was {};
             ASSERT_EQ(::stat(file.c_str(), &was), 0);
             std::ifstream in(other / "weights" / "weight.bin", std::ios::binary);
             const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             {
                 std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);  // the same inode
                 out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             }
             const timespec times[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
             struct stat now {};
             ASSERT_EQ(::stat(file.c_str(), &now), 0);
             ASSERT_EQ(now.st_ino, was.st_ino);
             ASSERT_EQ(now.st_size, was.st_size);
             ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
             ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
         }},
        {"its weights folder a link, switched to another folder",
         [&](const fs::path& root) {
             const fs::path folder = root / "Model.mlmodelc";
             fs::create_directories(folder);
             for (const auto& entry : fs::directory_iterator(model)) {
                 if (entry.path().filename() != "weights") fs::copy(entry.path(), folder / entry.path().filename());
             }
             fs::copy(model / "weights", root / "WA", fs::copy_options::recursive);
             fs::copy(other / "weights", root / "WB", fs::copy_options::recursive);
             fs::create_directory_symlink("../WA", folder / "weights");
             return folder;
         },
         [&](const fs::path& folder) {
             fs::create_directory_symlink("../WB", folder / "weights.new");
             fs::rename(folder / "weights.new", folder / "weights");  // as ln -sfn does
         }},
        {"a subfolder it cannot read, then its weights replaced",
         [&](const fs::path& root) {
             const fs::path folder = copyModel(root / "Model.mlmodelc");
             fs::create_directory(folder / "b");
             std::ofstream(folder / "b" / "notes") << "x";
             fs::permissions(folder / "b", fs::perms::none);
             return folder;
         },
         [&](const fs::path& folder) {
             fs::copy_file(other / "weights" / "weight.bin", folder / "weights" / "new.bin");
             fs::rename(folder / "weights" / "new.bin", folder / "weights" / "weight.bin");
         }},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp.path() / ("case" + std::to_string(row++));
        const fs::path folder = c.make(root);
        {
            murmly::testing::WithoutFileOverride asUser;
            const Loaded first = loadAndPredict(folder);
            EXPECT_EQ(first.outcome, Outcome::writing) << first.problem;
            EXPECT_TRUE(first.outputs == before);
            const Loaded cached = loadAndPredict(folder);
            EXPECT_EQ(cached.outcome, Outcome::read) << cached.problem;
            EXPECT_TRUE(cached.outputs == before);
        }
        c.change(folder);
        {
            murmly::testing::WithoutFileOverride asUser;
            const Loaded changed = loadAndPredict(folder);
            EXPECT_EQ(changed.outcome, Outcome::writing) << changed.problem;
            EXPECT_TRUE(changed.outputs == after) << "the old weights' prepared form read beside the new ones";
        }
        std::error_code error;
        fs::permissions(folder / "b", fs::perms::owner_all, error);
    }
}

// Read-only images of model folders mounted in turn at one path through one loop device, as a
// model pack shipped as an image is updated by replacing the image: each image's files get the
// same device, and the same inodes where the layouts are the same.
class ImageMount {
public:
    explicit ImageMount(fs::path at) : at_(std::move(at)) { fs::create_directories(at_); }
    ~ImageMount() {
        release();
        if (loop_ >= 0) ::close(loop_);
    }
    ImageMount(const ImageMount&) = delete;
    ImageMount& operator=(const ImageMount&) = delete;

    // Mounts `image` (a file system of `type`) read-only in place of the one mounted before;
    // false where loop devices or mounts are not allowed.
    bool put(const fs::path& image, const char* type) {
        release();
        if (loop_ < 0) {
            const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            const int free = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
            if (control >= 0) ::close(control);
            if (free < 0) return false;
            device_ = "/dev/loop" + std::to_string(free);
            loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            if (loop_ < 0) return false;
        }
        const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);  // a read-only loop device
        const bool bound = file >= 0 && loop_ >= 0 && ::ioctl(loop_, LOOP_SET_FD, file) == 0;
        if (file >= 0) ::close(file);
        if (!bound) return false;
        bound_ = true;
        mounted_ = ::mount(device_.c_str(), at_.c_str(), type, MS_RDONLY, nullptr) == 0;
        return mounted_;
    }

private:
    void release() {
        if (mounted_) ::umount2(at_.c_str(), 0);
        if (bound_) {
            // The device lets go of its image when its last opener closes it: closed, then
            // opened again for the next image.
            ::ioctl(loop_, LOOP_CLR_FD, 0);
            ::close(loop_);
            loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
        }
        mounted_ = bound_ = false;
    }
    fs::path at_;
    std::string device_;
    int loop_ = -1;
    bool bound_ = false;
    bool mounted_ = false;
};

// Two read-only images (squashfs, erofs) of one layout, every time in them fixed as a
// reproducible build makes them, one with the model's weights and one with other weights,
// mounted in turn at one path: their weight files agree in device, inode, size and both times,
// yet each image's model predicts what its own weights predict uncached (the second image's
// weights are prepared afresh, not read from the first one's file in the user's cache folder).
TEST_F(ModelWeightsCache, ImagesOfOneLayoutMountedInTurnAtOnePathEachPredictWithTheirOwnWeights) {
    const fs::path other = testing::writeCacheableModel(temp.path() / "Other.mlmodelc", 2);
    const auto fromModel = uncached();
    const auto fromOther = uncachedOf(other);
    ASSERT_FALSE(fromModel == fromOther);
    struct Kind {
        const char* type;
        const char* tool;
        std::string (*command)(const fs::path& folder, const fs::path& image);
    };
    const Kind kinds[] = {
        {"squashfs", "mksquashfs", [](const fs::path& folder, const fs::path& image) {
             return "mksquashfs '" + folder.string() + "' '" + image.string() + "' -all-time 1767225600 -noappend -quiet -no-progress";
         }},
        {"erofs", "mkfs.erofs", [](const fs::path& folder, const fs::path& image) {
             return "mkfs.erofs -T 1767225600 '" + image.string() + "' '" + folder.string() + "'";
         }},
    };
    int tried = 0;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.type);
        if (std::system((std::string("command -v ") + kind.tool + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%s: no %s here\n", kind.type, kind.tool);
            continue;
        }
        const fs::path root = temp.path() / kind.type;
        std::vector<fs::path> images;
        for (const fs::path& source : {model, other}) {
            const fs::path staged = root / ("stage" + std::to_string(images.size())) / "Model.mlmodelc";
            fs::create_directories(staged.parent_path());
            fs::copy(source, staged, fs::copy_options::recursive);
            fs::remove(staged / "prepared-main.weights");
            images.push_back(root / ("image" + std::to_string(images.size())));
            const std::string command = kind.command(staged.parent_path(), images.back()) + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        ImageMount mount(root / "models");
        if (!mount.put(images[0], kind.type)) {
            std::printf("%s: no loop device can be mounted here\n", kind.type);
            continue;
        }
        ++tried;
        const fs::path folder = root / "models" / "Model.mlmodelc";
        struct stat first {};
        ASSERT_EQ(::stat((folder / "weights" / "weight.bin").c_str(), &first), 0);
        const Loaded kept = loadAndPredict(folder);
        EXPECT_EQ(kept.outcome, Outcome::writing) << kept.problem;
        EXPECT_EQ(kept.file.parent_path(), temp.path() / "cache" / "Murmly" / "PreparedWeights");
        EXPECT_TRUE(kept.outputs == fromModel);
        const Loaded read = loadAndPredict(folder);
        EXPECT_EQ(read.outcome, Outcome::read) << read.problem;
        EXPECT_TRUE(read.outputs == fromModel);

        ASSERT_TRUE(mount.put(images[1], kind.type));
        struct stat second {};
        ASSERT_EQ(::stat((folder / "weights" / "weight.bin").c_str(), &second), 0);
        ASSERT_EQ(second.st_dev, first.st_dev);
        ASSERT_EQ(second.st_ino, first.st_ino);
        ASSERT_EQ(second.st_size, first.st_size);
        ASSERT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
        ASSERT_EQ(second.st_ctim.tv_sec, first.st_ctim.tv_sec);
        const Loaded replaced = loadAndPredict(folder);
        EXPECT_EQ(replaced.outcome, Outcome::writing) << replaced.problem;
        EXPECT_TRUE(replaced.outputs == fromOther) << "the first image's prepared weights were read for the second";
        EXPECT_TRUE(loadAndPredict(folder).outputs == fromOther);

        ASSERT_TRUE(mount.put(images[0], kind.type));
        EXPECT_TRUE(loadAndPredict(folder).outputs == fromModel);
    }
    if (tried == 0) GTEST_SKIP() << "no read-only image can be made and mounted here";
}

}  // namespace
}  // namespace coreml

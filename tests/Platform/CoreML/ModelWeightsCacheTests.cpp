// A model's prepared weights kept between loads: the load after the first reads them and predicts
// bit for bit what a load without any cache predicts; a damaged file or a changed model is
// rebuilt and predicts as the model uncached; a read-only model folder keeps its weights in the
// user's cache folder ($XDG_CACHE_HOME).

#include "ModelTestSupport.hpp"
#include "tests/support/StorageFaults.hpp"

#include "Platform/Compute/PrecisionRule.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/ProgramModel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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


// This process with another user's rights (its effective user and group) and that user's cache
// folder, until it goes: files it makes are that user's, and root's rights are gone meanwhile.
class AsUser {
public:
    AsUser(uid_t user, const fs::path& cache) : cache_(std::getenv("XDG_CACHE_HOME")) {
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        changed_ = ::setegid(user) == 0 && ::seteuid(user) == 0;
    }
    ~AsUser() {
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();  // the rest of the tests need root back
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    bool changed() const { return changed_; }

private:
    std::string cache_;
    bool changed_ = false;
};

// A model folder two users share, laid out as a shared models folder of root's that anyone may
// write into (sticky, so each may replace only their own files) and as a folder both may write
// (a group's): each starts twice in turn. The first keeps its file beside the model; the second
// leaves that file to its owner and keeps its own in its cache folder, saying so; every second
// start reads its own file, and neither replaces the other's.
TEST_F(ModelWeightsCache, TwoUsersOfOneModelFolderEachReadTheirOwnFileAtTheirNextStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking two users' rights needs root";
    const auto reference = uncached();
    constexpr uid_t kFirst = 2002, kSecond = 2001;
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Layout {
        const char* name;
        fs::perms perms;
    };
    const Layout layouts[] = {
        {"root's sticky folder", fs::perms::all | fs::perms::sticky_bit},
        {"a folder both may write", fs::perms::all},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path root = temp.path() / ("shared" + std::to_string(&layout - layouts));
        const fs::path folder = root / "Model.mlmodelc";
        fs::create_directories(root);
        fs::copy(model, folder, fs::copy_options::recursive);
        fs::remove(folder / "prepared-main.weights");
        fs::permissions(folder, layout.perms);
        const fs::path beside = folder / "prepared-main.weights";
        for (int round = 0; round < 2; ++round) {
            for (const uid_t user : {kFirst, kSecond}) {
                SCOPED_TRACE("user " + std::to_string(user) + ", start " + std::to_string(round + 1));
                const fs::path cache = root / ("cache" + std::to_string(user));
                fs::create_directories(cache);
                ASSERT_EQ(::chown(cache.c_str(), user, user), 0);
                Loaded loaded;
                {
                    AsUser as(user, cache);
                    ASSERT_TRUE(as.changed());
                    loaded = loadAndPredict(folder);
                }
                const fs::path own = user == kFirst ? beside : cache / "Murmly" / "PreparedWeights";
                EXPECT_EQ(loaded.outcome, round == 0 ? Outcome::writing : Outcome::read) << loaded.problem;
                EXPECT_EQ(user == kFirst ? loaded.file : loaded.file.parent_path(), own);
                if (round == 0 && user == kSecond) {
                    EXPECT_NE(loaded.problem.find("belongs to another user"), std::string::npos) << loaded.problem;
                }
                EXPECT_TRUE(loaded.outputs == reference);
                struct stat st {};
                ASSERT_EQ(::stat(beside.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kFirst) << "the first user's file beside the model was replaced";
            }
        }
    }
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

// A weight file replaced by rename just as a load begins to key its files (as an update or a
// download puts a new file in place), the old one gone or kept under another name (a backup):
// the load predicts with the file it opened, and keeps no prepared weights that a later load of
// the new file could take for its own; the next load prepares the new file's weights and
// predicts with them.
TEST_F(ModelWeightsCache, AWeightFileReplacedAsALoadBeginsLeavesNoPreparedWeightsForTheNewFile) {
    const fs::path other = testing::writeCacheableModel(temp.path() / "Other.mlmodelc", 2);
    const auto fromModel = uncached();
    const auto fromOther = uncachedOf(other);
    ASSERT_FALSE(fromModel == fromOther);
    struct Hook {
        PreparedWeightsCache::KeyingHook previous;
        explicit Hook(PreparedWeightsCache::KeyingHook hook) : previous(PreparedWeightsCache::setKeyingHook(std::move(hook))) {}
        ~Hook() { PreparedWeightsCache::setKeyingHook(previous); }
    };
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "the old file kept under another name" : "the old file gone");
        const fs::path folder = temp.path() / (backup ? "backup" : "gone") / "Model.mlmodelc";
        fs::create_directories(folder.parent_path());
        fs::copy(model, folder, fs::copy_options::recursive);
        fs::remove(folder / "prepared-main.weights");
        const fs::path weightFile = folder / "weights" / "weight.bin", update = folder / "weights" / "weight.bin.new";
        fs::copy_file(other / "weights" / "weight.bin", update);
        if (backup) fs::create_hard_link(weightFile, folder / "weights" / "weight.bin.old");
        int replaced = 0;
        Loaded during;
        {
            const Hook hook([&](const fs::path&) {
                if (replaced++ == 0) fs::rename(update, weightFile);
            });
            during = loadAndPredict(folder);
        }
        ASSERT_EQ(replaced, 1);
        EXPECT_TRUE(during.outputs == fromModel) << "the load read another file than the one it opened";
        EXPECT_NE(during.outcome, Outcome::writing);
        const Loaded next = loadAndPredict(folder);
        EXPECT_EQ(next.outcome, Outcome::writing) << next.problem;
        EXPECT_TRUE(next.outputs == fromOther) << "the replaced file's prepared weights were read for the new one";
        EXPECT_EQ(loadAndPredict(folder).outcome, Outcome::read);
    }
}

// Images of model folders mounted in turn at one path, as a model pack shipped as an image is
// updated by replacing the image: each image's files get the same device, and the same inodes
// where the layouts are the same. An image is reached through one loop device (read-only, or
// read-write as `mount -o loop` binds every image, mounting an ext4 or btrfs image read-write and
// a squashfs or erofs one read-only), through a bind mount of a folder of it, through an overlay
// whose one upper folder stays while the image below it is replaced, through squashfuse (which
// mounts read-write; also under the name of sshfs, as a server that mounts images passes their
// times through sshfs), written onto a block device that is not a loop device (a zram device
// standing in for a stick or a partition the image is copied onto), or through one loop binding
// kept across mounts (as `losetup` and a desktop's image mounting bind once), read-write.
class ImageMount {
public:
    enum class Way {
        loopReadOnly,
        loopReadWrite,
        bindOfLoop,
        overlay,
        fuse,
        fuseReadOnly,
        fuseAsSshfs,
        deviceReadOnly,
        deviceReadWrite,
        keptBinding,
    };
    ImageMount(fs::path root, Way way) : root_(std::move(root)), way_(way) {
        for (const char* folder : {"at", "lower", "upper", "work"}) fs::create_directories(root_ / folder);
    }
    ~ImageMount() {
        release();
        if (kept_) {
            loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            ::ioctl(loop_, LOOP_CLR_FD, 0);
        }
        if (loop_ >= 0) ::close(loop_);
        if (!zram_.empty()) writeTo("/sys/class/zram-control/hot_remove", zram_);
    }
    ImageMount(const ImageMount&) = delete;
    ImageMount& operator=(const ImageMount&) = delete;

    // Where the image's files are seen.
    fs::path at() const { return root_ / "at"; }

    // Mounts `image` (a file system of `type`) in place of the one mounted before; false where
    // loop devices, overlays, FUSE or zram devices cannot be mounted here.
    bool put(const fs::path& image, const char* type) {
        release();
        switch (way_) {
            case Way::fuse:
            case Way::fuseReadOnly:
            case Way::fuseAsSshfs: {
                const char* options = way_ == Way::fuseReadOnly ? "-o ro '" : way_ == Way::fuseAsSshfs ? "-o subtype=sshfs '" : "'";
                fuse_ = std::system(("squashfuse " + std::string(options) + image.string() + "' '" + at().string() + "' >/dev/null 2>&1")
                                        .c_str()) == 0;
                return fuse_;
            }
            case Way::overlay: {
                if (!loopMount(image, type, root_ / "lower", true)) return false;
                const std::string options = "lowerdir=" + (root_ / "lower").string() + ",upperdir=" + (root_ / "upper").string() +
                                            ",workdir=" + (root_ / "work").string();
                overlay_ = ::mount("overlay", at().c_str(), "overlay", 0, options.c_str()) == 0;
                return overlay_;
            }
            case Way::bindOfLoop:
                if (!loopMount(image, type, root_ / "lower", false)) return false;
                overlay_ = ::mount((root_ / "lower").c_str(), at().c_str(), nullptr, MS_BIND, nullptr) == 0;
                return overlay_;
            case Way::loopReadOnly: return loopMount(image, type, at(), true);
            case Way::loopReadWrite: return loopMount(image, type, at(), false);
            case Way::deviceReadOnly: return deviceMount(image, type, true);
            case Way::deviceReadWrite: return deviceMount(image, type, false);
            case Way::keptBinding:
                if (!kept_) {
                    if (!bind(image, false)) return false;
                    // No one holds the device open between mounts, as after `losetup`: each
                    // mount reads the image afresh.
                    bound_ = false;
                    kept_ = true;
                    ::close(loop_);
                    loop_ = -1;
                }
                return mountAt(device_, at(), type, false);
        }
        return false;
    }

    // Unmounts what is mounted and lets its image go.
    void release() {
        if (overlay_ || fuse_) ::umount2(at().c_str(), 0);
        overlay_ = fuse_ = false;
        if (!mountedAt_.empty()) ::umount2(mountedAt_.c_str(), 0);
        mountedAt_.clear();
        if (bound_) {
            // The device lets go of its image when its last opener closes it: closed, then
            // opened again for the next image.
            ::ioctl(loop_, LOOP_CLR_FD, 0);
            ::close(loop_);
            loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
        }
        bound_ = false;
    }

private:
    bool loopMount(const fs::path& image, const char* type, const fs::path& where, bool readOnly) {
        return bind(image, readOnly) && mountAt(device_, where, type, readOnly);
    }

    bool bind(const fs::path& image, bool readOnly) {
        // The loop device is read-only where its image is opened so. A free device can be taken
        // by another process between the asking and the binding: then another is asked for.
        const int file = ::open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (file < 0) return false;
        bool bound = false;
        for (int attempt = 0; attempt < 8 && !bound; ++attempt) {
            if (loop_ < 0) {
                const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
                const int free = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
                if (control >= 0) ::close(control);
                if (free < 0) break;
                device_ = "/dev/loop" + std::to_string(free);
                loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
                if (loop_ < 0) break;
            }
            bound = ::ioctl(loop_, LOOP_SET_FD, file) == 0;
            if (!bound && errno != EBUSY) break;
            if (!bound) {
                ::close(loop_);
                loop_ = -1;
            }
        }
        ::close(file);
        if (!bound) return false;
        bound_ = true;
        return true;
    }

    // The image's bytes copied onto a zram device of this mount's own (emptied first), as `dd`
    // writes an image onto a stick, then mounted from it.
    bool deviceMount(const fs::path& image, const char* type, bool readOnly) {
        if (zram_.empty()) {
            std::ifstream added("/sys/class/zram-control/hot_add");
            if (!(added >> zram_)) return false;
        }
        const fs::path block = "/sys/block/zram" + zram_;
        std::error_code error;
        if (!writeTo(block / "reset", "1") || !writeTo(block / "disksize", std::to_string(fs::file_size(image, error)))) return false;
        {
            std::ifstream in(image, std::ios::binary);
            std::ofstream out("/dev/zram" + zram_, std::ios::binary);
            out << in.rdbuf();
            if (!out.flush()) return false;
        }
        return mountAt("/dev/zram" + zram_, at(), type, readOnly);
    }

    bool mountAt(const std::string& device, const fs::path& where, const char* type, bool readOnly) {
        if (::mount(device.c_str(), where.c_str(), type, readOnly ? MS_RDONLY : 0, nullptr) != 0) return false;
        mountedAt_ = where;
        return true;
    }

    static bool writeTo(const fs::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        return static_cast<bool>(out.flush());
    }

    fs::path root_;
    Way way_;
    std::string device_;
    int loop_ = -1;
    bool bound_ = false;
    bool kept_ = false;  // bound once, for every image
    std::string zram_;
    fs::path mountedAt_;
    bool overlay_ = false;
    bool fuse_ = false;
};

// The device (when asked), inode, size and times of a file: what stat tells of it.
std::string statText(const fs::path& file, bool device) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "missing";
    return (device ? std::to_string(st.st_dev) + " " : std::string()) + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) +
           "." + std::to_string(st.st_ctim.tv_nsec);
}

// Two images of one layout, every time in them fixed as a reproducible build makes them, one
// with the model's weights and one with other weights, mounted in turn at one path in each way an
// image is reached, as two image files or as one image file rewritten in place (its inode kept,
// as `cp`, `curl -o` and `rsync --inplace` keep it): their model files agree in device, inode,
// size and both times (and, for images of one UUID written onto one device or under one kept
// loop binding, or an image file whose path holds a newline beside a file named by the text
// before it, in what holds them too), yet each image's model predicts what its own weights predict uncached (the
// second image's weights are prepared afresh, not read from the first one's file in the user's
// cache folder or in the overlay's upper folder). btrfs images are built from a tree with fixed
// times (a squashfs image of it, mounted). The loads take a normal user's rights: the model folder
// in an image is not theirs to write, as a model pack's is not.
TEST_F(ModelWeightsCache, ImagesOfOneLayoutMountedInTurnAtOnePathEachPredictWithTheirOwnWeights) {
    const fs::path other = testing::writeCacheableModel(temp.path() / "Other.mlmodelc", 2);
    const auto fromModel = uncached();
    const auto fromOther = uncachedOf(other);
    ASSERT_FALSE(fromModel == fromOther);
    using Way = ImageMount::Way;
    struct Kind {
        const char* name;
        const char* type;
        const char* tool;
        Way way;
        bool keptBeside;  // else in the user's cache folder
        bool inPlace = false;  // one image file, each image's bytes copied over it in turn
        bool oneUuid = false;  // both images of one fixed file system UUID
        const char* imageName = "current";  // the one image file (a regular file is named as its path up to a newline)
    };
    const Kind kinds[] = {
        {"squashfs", "squashfs", "mksquashfs", Way::loopReadOnly, false},
        {"erofs", "erofs", "mkfs.erofs", Way::loopReadOnly, false},
        {"ext4 mounted read-write", "ext4", "mke2fs", Way::loopReadWrite, false},
        {"squashfs under an overlay", "squashfs", "mksquashfs", Way::overlay, true},
        {"erofs under an overlay", "erofs", "mkfs.erofs", Way::overlay, true},
        {"squashfuse", "squashfs", "squashfuse", Way::fuse, false},
        {"squashfuse under the name of sshfs", "squashfs", "squashfuse", Way::fuseAsSshfs, false},
        {"squashfs rewritten in place, mounted as mount -o loop does", "squashfs", "mksquashfs", Way::loopReadWrite, false, true},
        {"erofs rewritten in place, mounted as mount -o loop does", "erofs", "mkfs.erofs", Way::loopReadWrite, false, true},
        {"ext4 rewritten in place, mounted read-write", "ext4", "mke2fs", Way::loopReadWrite, false, true},
        {"squashfs rewritten in place, through a bind mount", "squashfs", "mksquashfs", Way::bindOfLoop, false, true},
        {"btrfs mounted read-write", "btrfs", "mkfs.btrfs mksquashfs", Way::loopReadWrite, false},
        {"btrfs rewritten in place, mounted read-write", "btrfs", "mkfs.btrfs mksquashfs", Way::loopReadWrite, false, true},
        {"ext4 written onto a device, mounted read-only", "ext4", "mke2fs", Way::deviceReadOnly, false},
        {"ext4 written onto a device, mounted read-write", "ext4", "mke2fs", Way::deviceReadWrite, false},
        {"ext4 of one UUID written onto a device, mounted read-write", "ext4", "mke2fs", Way::deviceReadWrite, false, false, true},
        {"xfs written onto a device, mounted read-write", "xfs", "mkfs.xfs xfs_db", Way::deviceReadWrite, false},
        {"ext4 of one UUID rewritten in place under a loop binding kept across mounts", "ext4", "mke2fs", Way::keptBinding, false, true, true},
        {"squashfs rewritten in place whose path holds a newline", "squashfs", "mksquashfs", Way::loopReadWrite, false, true, false,
         "pack\nx.sqfs"},
    };
    constexpr long kFixedTime = 1767225600;
    constexpr int kCannotMount = 77;  // a maker's status where what it mounts cannot be mounted here
    const auto makeImage = [&](const char* type, const fs::path& folder, const fs::path& image, bool oneUuid) {
        const std::string source = "'" + folder.string() + "'", target = "'" + image.string() + "'";
        const std::string time = std::to_string(kFixedTime);
        if (std::string_view(type) == "squashfs") return "mksquashfs " + source + " " + target + " -all-time " + time + " -noappend -quiet -no-progress";
        if (std::string_view(type) == "erofs") return "mkfs.erofs -T " + time + " " + target + " " + source;
        if (std::string_view(type) == "btrfs") {
            const std::string tree = "'" + image.string() + ".tree'", squashfs = "'" + image.string() + ".squashfs'";
            return "mksquashfs " + source + " " + squashfs + " -all-time " + time + " -noappend -quiet -no-progress && mkdir " + tree +
                   " && { mount -o loop,ro " + squashfs + " " + tree + " || exit " + std::to_string(kCannotMount) + "; }" +
                   " && { mkfs.btrfs -q --rootdir " + tree + " " + target + "; made=$?; umount " + tree + "; exit $made; }";
        }
        if (std::string_view(type) == "xfs") {
            // mkfs.xfs fills no image from a tree: the tree is copied into it mounted, then xfs_db
            // dates every inode as a build with fixed times would (classic times: seconds and
            // nanoseconds). 300 MB is the least an xfs may take.
            const std::string tree = "'" + image.string() + ".mount'";
            const std::string date = " -c 'write core.ctime.sec " + time + "' -c 'write core.ctime.nsec 0' -c 'write core.mtime.sec " + time +
                                     "' -c 'write core.mtime.nsec 0' ";
            return "truncate -s 320M " + target + " && mkfs.xfs -q -s size=4096 -m bigtime=0 " + target + " && mkdir " + tree +
                   " && { mount -o loop " + target + " " + tree + " || exit " + std::to_string(kCannotMount) + "; }" +
                   " && cp -a " + source + "/. " + tree + "/ && inodes=$(find " + tree + " -printf '%i ') && umount " + tree +
                   " && for inode in $inodes; do xfs_db -x -c \"inode $inode\"" + date + target + " || exit 1; done";
        }
        // mke2fs copies the files' modification times but dates their change times now: debugfs
        // sets those as a build with fixed times would. Blocks of 4 KB, as a device that takes no
        // smaller ones (zram) can hold.
        std::string command = "mke2fs -q -t ext4 -b 4096 " + std::string(oneUuid ? "-U 6d75726d-6c79-4f6e-6555-756964000001 " : "") +
                              "-d " + source + " " + target + " 64M";
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            command += " && debugfs -w -R 'sif /" + entry.path().lexically_relative(folder).string() + " ctime @" + time + "' " + target;
        }
        return command;
    };
    int tried = 0;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (std::system((std::string("for tool in ") + kind.tool + "; do command -v $tool || exit 1; done >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%s: no %s here\n", kind.name, kind.tool);
            continue;
        }
        const fs::path root = temp.path() / ("kind" + std::to_string(&kind - kinds));
        std::vector<fs::path> images;
        bool made = true;
        for (const fs::path& source : {model, other}) {
            const fs::path staged = root / ("stage" + std::to_string(images.size())) / "Model.mlmodelc";
            fs::create_directories(staged.parent_path());
            fs::copy(source, staged, fs::copy_options::recursive);
            fs::remove(staged / "prepared-main.weights");
            if (!kind.keptBeside) {
                fs::permissions(staged, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                fs::perm_options::remove);
            }
            for (const auto& entry : fs::recursive_directory_iterator(staged.parent_path())) {
                fs::last_write_time(entry.path(), std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kFixedTime))));
            }
            images.push_back(root / ("image" + std::to_string(images.size())));
            const std::string command = "(" + makeImage(kind.type, staged.parent_path(), images.back(), kind.oneUuid) + ") >/dev/null 2>&1";
            const int status = std::system(command.c_str());
            made = !(WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount);
            if (!made) break;
            ASSERT_EQ(status, 0) << command;
        }
        if (!made) {
            std::printf("%s: cannot be made here\n", kind.name);
            continue;
        }
        ImageMount mount(root / "mount", kind.way);
        const fs::path current = root / kind.imageName;
        if (const std::string name = kind.imageName; name.find('\n') != std::string::npos) {
            std::ofstream(root / name.substr(0, name.find('\n'))) << "another file";
        }
        const auto put = [&](std::size_t image) {
            if (!kind.inPlace) return mount.put(images[image], kind.type);
            mount.release();
            struct stat before {};
            const bool existed = ::stat(current.c_str(), &before) == 0;
            fs::copy_file(images[image], current, fs::copy_options::overwrite_existing);
            struct stat now {};
            EXPECT_TRUE(::stat(current.c_str(), &now) == 0 && (!existed || now.st_ino == before.st_ino)) << "not rewritten in place";
            return mount.put(current, kind.type);
        };
        if (!put(0)) {
            std::printf("%s: cannot be mounted here\n", kind.name);
            continue;
        }
        ++tried;
        const fs::path folder = mount.at() / "Model.mlmodelc";
        // An overlay's, a FUSE mount's or a btrfs subvolume's device number is the lowest one free
        // when it is mounted: the same for each image unless another mount takes it meanwhile
        // (tests run side by side).
        const bool sameDevice = kind.way != Way::overlay && kind.way != Way::fuse && kind.way != Way::fuseAsSshfs &&
                                std::string_view(kind.type) != "btrfs";
        const auto stats = [&] { return statText(folder / "weights" / "weight.bin", sameDevice) + " " + statText(folder / "model.mil", sameDevice); };
        const std::string firstStat = stats();
        {
            murmly::testing::WithoutFileOverride asUser;
            const Loaded kept = loadAndPredict(folder);
            EXPECT_EQ(kept.outcome, Outcome::writing) << kept.problem;
            EXPECT_EQ(kept.file.parent_path(), kind.keptBeside ? folder : temp.path() / "cache" / "Murmly" / "PreparedWeights");
            EXPECT_TRUE(kept.outputs == fromModel);
            const Loaded read = loadAndPredict(folder);
            EXPECT_EQ(read.outcome, Outcome::read) << read.problem;
            EXPECT_TRUE(read.outputs == fromModel);
        }

        ASSERT_TRUE(put(1));
        ASSERT_EQ(stats(), firstStat);
        {
            murmly::testing::WithoutFileOverride asUser;
            const Loaded replaced = loadAndPredict(folder);
            EXPECT_EQ(replaced.outcome, Outcome::writing) << replaced.problem;
            EXPECT_TRUE(replaced.outputs == fromOther) << "the first image's prepared weights were read for the second";
            EXPECT_TRUE(loadAndPredict(folder).outputs == fromOther);
        }

        ASSERT_TRUE(put(0));
        murmly::testing::WithoutFileOverride asUser;
        EXPECT_TRUE(loadAndPredict(folder).outputs == fromModel);
    }
    if (tried == 0) GTEST_SKIP() << "no image can be made and mounted here";
}

// Bytes this process has read through read calls so far.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string name; io >> name;) {
        std::uint64_t value = 0;
        io >> value;
        if (name == "rchar:") return value;
    }
    return 0;
}

// A weight file that is none (a sparse file of zeros, 512 MB) in an image served read-only by
// squashfuse, where the cache's key digests every model file: the load fails on the file's
// header, before a digest would read it whole.
TEST_F(ModelWeightsCache, AWeightFileThatIsNoneOnAnImageFailsBeforeItIsHashed) {
    if (std::system("command -v squashfuse >/dev/null 2>&1 && command -v mksquashfs >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "squashfuse and mksquashfs are not here";
    }
    const fs::path staged = temp.path() / "stage" / "Model.mlmodelc";
    fs::create_directories(staged.parent_path());
    fs::copy(model, staged, fs::copy_options::recursive);
    fs::remove(staged / "prepared-main.weights");
    constexpr std::uintmax_t kSize = std::uintmax_t{512} << 20;
    fs::resize_file(staged / "weights" / "weight.bin", 0);
    fs::resize_file(staged / "weights" / "weight.bin", kSize);
    const fs::path image = temp.path() / "image";
    const std::string make = "mksquashfs '" + staged.parent_path().string() + "' '" + image.string() +
                             "' -noappend -quiet -no-progress >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    ImageMount mount(temp.path() / "mount", ImageMount::Way::fuseReadOnly);
    if (!mount.put(image, "squashfs")) GTEST_SKIP() << "squashfuse cannot mount here";
    const std::uint64_t before = bytesRead();
    try {
        mil::ProgramModel::load(mount.at() / "Model.mlmodelc", std::nullopt);
        ADD_FAILURE() << "a weight file of zeros loaded";
    } catch (const MLModelError& e) {
        EXPECT_NE(std::string(e.what()).find("storage version 0"), std::string::npos) << e.what();
    }
    EXPECT_LT(bytesRead() - before, kSize / 32) << "the weight file was read before its header was checked";
}

}  // namespace
}  // namespace coreml

#include "bench/support/ColdAndWarmLoads.hpp"

#include "bench/support/BenchClock.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace benchsupport {

namespace {

namespace fs = std::filesystem;

bool isCacheFile(const fs::path& file) {
    const std::string name = file.filename().string();
    return name.starts_with("prepared-") && name.ends_with(".weights");
}

// A folder no one may write into while this lives, root included (the immutable flag, where the
// file system has it; the write bits otherwise).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
            const int immutable = flags_ | FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
        }
        if (!immutable_) fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::remove);
    }
    ~ReadOnlyFolder() {
        if (immutable_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        else fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add);
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    fs::path folder_;
    int fd_ = -1;
    int flags_ = 0;
    bool immutable_ = false;
};

}  // namespace

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double timed(const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    return seconds(start);
}

double timeColdAndWarmLoads(const std::vector<fs::path>& modelFolders, const std::function<void()>& load, int pairs) {
    const double first = timed(load);
    const auto writing = Clock::now();
    compute::PreparedWeightsCache::waitForWrites();
    const double written = seconds(writing);
    std::uintmax_t bytes = 0;
    int files = 0;
    for (const fs::path& folder : modelFolders) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (isCacheFile(entry.path())) {
                bytes += entry.file_size();
                ++files;
            }
        }
    }
    std::printf("load, first start (prepares the weights and keeps them): %.2f s, their file complete %.2f s later; "
                "prepared-weights cache %.2f GB in %d files\n",
                first, written, static_cast<double>(bytes) / 1e9, files);
    std::fflush(stdout);

    std::vector<double> warm, uncached;
    for (int p = 0; p < pairs; ++p) {
        warm.push_back(timed(load));
        {
            // The cache files aside, the folders read-only, the user's cache folder a file.
            std::vector<std::pair<fs::path, fs::path>> moved;
            for (const fs::path& folder : modelFolders) {
                for (const auto& entry : fs::directory_iterator(folder)) {
                    if (!isCacheFile(entry.path())) continue;
                    std::string name = ".";
                    name += folder.filename().string();
                    name += "-";
                    name += entry.path().filename().string();
                    const fs::path aside = folder.parent_path() / name;
                    fs::rename(entry.path(), aside);
                    moved.emplace_back(entry.path(), aside);
                }
            }
            const char* cacheHome = std::getenv("XDG_CACHE_HOME");
            const std::optional<std::string> savedCacheHome = cacheHome ? std::optional<std::string>(cacheHome) : std::nullopt;
            const fs::path blocked = modelFolders.front().parent_path() / ".no-cache-folder";
            std::ofstream(blocked) << "not a folder";
            ::setenv("XDG_CACHE_HOME", blocked.c_str(), 1);
            {
                std::vector<std::unique_ptr<ReadOnlyFolder>> readOnly;
                for (const fs::path& folder : modelFolders) readOnly.push_back(std::make_unique<ReadOnlyFolder>(folder));
                uncached.push_back(timed(load));
            }
            if (savedCacheHome) ::setenv("XDG_CACHE_HOME", savedCacheHome->c_str(), 1);
            else ::unsetenv("XDG_CACHE_HOME");
            fs::remove(blocked);
            for (const auto& [at, aside] : moved) fs::rename(aside, at);
        }
        std::printf("load, next start (reads the kept weights): %.2f s; uncached: %.2f s\n", warm.back(), uncached.back());
        std::fflush(stdout);
    }
    std::printf("load medians over %d alternated pairs: next start %.2f s (goal <= 1.0 s), uncached %.2f s; first start %.2f s (goal <= 4 s)\n",
                pairs, median(warm), median(uncached), first);
    std::fflush(stdout);
    return median(warm);
}

void dropFromPageCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void dropTreeFromPageCache(const fs::path& folder) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) dropFromPageCache(it->path());
    }
}

namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A path as one word of a command (the benchmark's own temporary paths hold no quote).
std::string word(const fs::path& path) {
    std::string quoted(1, '\'');
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

// An image mounted read-only at a folder while this lives, and the user's cache folder set for
// the loads from it.
class ImageMounted {
public:
    ImageMounted(const fs::path& image, const std::string& type, fs::path at, const fs::path& cacheHome) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = run("mount -o loop,ro -t " + type + " " + word(image) + " " + word(at_)) == 0;
        const char* saved = std::getenv("XDG_CACHE_HOME");
        if (saved != nullptr) savedCacheHome_ = saved;
        ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    }
    ~ImageMounted() {
        if (savedCacheHome_) ::setenv("XDG_CACHE_HOME", savedCacheHome_->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
        if (mounted_) run("umount " + word(at_));
        std::error_code ignored;
        fs::remove(at_, ignored);
    }
    ImageMounted(const ImageMounted&) = delete;
    ImageMounted& operator=(const ImageMounted&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::optional<std::string> savedCacheHome_;
};

void timeLoadsFromImage(const fs::path& setFolder, const fs::path& image, const fs::path& imageSet, const fs::path& cache,
                        const std::function<void(const fs::path& set)>& load, int pairs) {
    struct stat st {};
    const fs::path device = ::stat(imageSet.c_str(), &st) == 0 ? fs::path("/dev/loop" + std::to_string(minor(st.st_dev))) : fs::path();
    const double first = timed([&] { load(imageSet); });
    compute::PreparedWeightsCache::waitForWrites();
    std::printf("load from the image, first start (prepares the weights and keeps them in the user's cache folder): %.2f s\n", first);
    std::fflush(stdout);
    std::vector<double> folderWarm, imageWarm, folderCold, imageCold;
    for (int p = 0; p < pairs; ++p) {
        folderWarm.push_back(timed([&] { load(setFolder); }));
        imageWarm.push_back(timed([&] { load(imageSet); }));
        dropTreeFromPageCache(setFolder);
        folderCold.push_back(timed([&] { load(setFolder); }));
        dropTreeFromPageCache(imageSet);
        dropFromPageCache(image);
        if (!device.empty()) dropFromPageCache(device);
        dropTreeFromPageCache(cache);
        imageCold.push_back(timed([&] { load(imageSet); }));
        std::printf("load, next start: own folder (keyed by file times) %.2f s, image (keyed by its image file) %.2f s; "
                    "page cache dropped first: own folder %.2f s, image %.2f s\n",
                    folderWarm.back(), imageWarm.back(), folderCold.back(), imageCold.back());
        std::fflush(stdout);
    }
    std::printf("next-start medians over %d pairs: own folder %.2f s, image %.2f s; page cache dropped first: own folder %.2f s, image %.2f s\n",
                pairs, median(folderWarm), median(imageWarm), median(folderCold), median(imageCold));
    std::fflush(stdout);
}

}  // namespace

void timeLoadsFromReadOnlyImage(const fs::path& setFolder, const std::string& type, const std::function<void(const fs::path& set)>& load,
                                int pairs) {
    const fs::path root = setFolder.parent_path();
    // Mounted at a folder of the set's own name: the image holds the set's files at its top.
    const fs::path image = root / ("models." + type), imageSet = root / "mounted" / setFolder.filename(), cache = root / "image-cache";
    const std::string make = type == "erofs" ? "mkfs.erofs -T 1767225600 " + word(image) + " " + word(setFolder)
                                             : "mksquashfs " + word(setFolder) + " " + word(image) + " -all-time 1767225600 -noappend";
    auto start = Clock::now();
    // The image holds the model files only, as a model pack does.
    const std::string exclude = type == "erofs" ? " --exclude-regex='prepared-.*\\.weights'" : " -wildcards -e '... prepared-*.weights'";
    if (run(make + exclude) != 0) {
        std::printf("no %s image could be made (%s)\n", type.c_str(), make.c_str());
        return;
    }
    std::printf("%s image of the model set made in %.1f s (%.2f GB)\n", type.c_str(), seconds(start),
                static_cast<double>(fs::file_size(image)) / 1e9);
    {
        const ImageMounted mounted(image, type, imageSet, cache);
        if (!mounted.mounted()) {
            std::printf("the %s image could not be mounted (loop mounts need root)\n", type.c_str());
        } else {
            timeLoadsFromImage(setFolder, image, imageSet, cache, load, pairs);
        }
    }
    std::error_code ignored;
    fs::remove(image, ignored);
    fs::remove_all(cache, ignored);
}

}  // namespace benchsupport

#include "bench/support/ColdAndWarmLoads.hpp"

#include "bench/support/BenchClock.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <optional>
#include <string>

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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double timed(const std::function<void()>& load) {
    const auto start = Clock::now();
    load();
    return seconds(start);
}

}  // namespace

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

}  // namespace benchsupport

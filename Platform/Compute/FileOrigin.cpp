#include "Platform/Compute/FileOrigin.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace compute {

namespace fs = std::filesystem;

namespace {

// Overlays over overlays are followed this deep; deeper ones are not believed.
constexpr int kDepth = 4;

bool isImageType(unsigned long type) {
    switch (type) {
        case SQUASHFS_MAGIC:
        case EROFS_SUPER_MAGIC_V1:
        case ISOFS_SUPER_MAGIC:
        case UDF_SUPER_MAGIC:
        case CRAMFS_MAGIC:
        case CRAMFS_MAGIC_WEND: return true;
        default: return false;
    }
}

// FUSE file systems whose times are those of files a kernel keeps elsewhere (a server's disk, the
// user's own files), by the subtype they mount with.
bool fuseKeepsTimes(std::string_view subtype) {
    constexpr std::array<std::string_view, 4> kPassing = {"sshfs", "rclone", "gvfsd-fuse", "portal"};
    return std::find(kPassing.begin(), kPassing.end(), subtype) != kPassing.end();
}

// Undoes the kernel's octal escapes of /proc/self/mountinfo (\040 for a space, \054 for a comma).
std::string unescape(std::string_view text) {
    std::string plain;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(k) + 1, text.begin() + static_cast<std::ptrdiff_t>(k) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            plain += static_cast<char>((text[k + 1] - '0') * 64 + (text[k + 2] - '0') * 8 + (text[k + 3] - '0'));
            k += 3;
        } else if (text[k] == '\\' && k + 1 < text.size()) {
            plain += text[++k];  // "\:" in a layer's path
        } else {
            plain += text[k];
        }
    }
    return plain;
}

struct Mount {
    std::string point;
    std::string type;
    std::string options;  // the file system's own, as mountinfo shows them (escaped)
};

// The mount that holds `resolved` (a path with every link resolved): the one at the longest mount
// point it lies under, the last mounted where several share it.
std::optional<Mount> mountHolding(const fs::path& resolved) {
    std::ifstream table("/proc/self/mountinfo");
    std::optional<Mount> found;
    const std::string path = resolved.string();
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        Mount mount;
        std::string source;
        fields >> mount.type >> source >> mount.options;
        mount.point = unescape(point);
        const bool under = mount.point == "/" || path == mount.point ||
                           (path.starts_with(mount.point) && path.size() > mount.point.size() && path[mount.point.size()] == '/');
        if (under && (!found || mount.point.size() >= found->point.size())) found = std::move(mount);
    }
    return found;
}

// The lower layers an overlay's options name ("lowerdir=a:b" or "lowerdir+=a,lowerdir+=b", and
// the data-only layers).
std::vector<fs::path> lowerLayers(const std::string& options) {
    std::vector<fs::path> layers;
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        const std::string_view option(options.data() + start, end - start);
        start = end + 1;
        const std::size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = option.substr(0, equals), value = option.substr(equals + 1);
        if (name != "lowerdir" && name != "lowerdir+" && name != "datadir+") continue;
        std::size_t from = 0;
        for (std::size_t k = 0; k <= value.size(); ++k) {
            if (k == value.size() || (value[k] == ':' && name == "lowerdir" && (k == 0 || value[k - 1] != '\\'))) {
                if (k > from) layers.emplace_back(unescape(value.substr(from, k - from)));
                from = k + 1;
            }
        }
    }
    return layers;
}

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

FileOrigin notBelieved() { return {false, {}}; }

FileOrigin originOf(const fs::path& path, int depth);

// For a file system on a loop device (or a partition of one): its backing file's identity. Not
// believed where the backing file cannot be told (removed or replaced since it was bound: the
// kernel names it "... (deleted)").
std::optional<FileOrigin> loopOrigin(dev_t device, int depth) {
    std::error_code error;
    fs::path block = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    if (!fs::exists(block / "loop", error)) {
        block = fs::canonical(block, error).parent_path();  // a partition's disk
        if (error || !fs::exists(block / "loop", error)) return std::nullopt;
    }
    const std::string backing = firstLine(block / "loop" / "backing_file");
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat st {};
    if (backing.empty() || backing.ends_with(kDeleted) || ::stat(backing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return notBelieved();
    }
    // A read-write loop device moves its file's times with every write through it (a mount's
    // own bookkeeping, access times): there the file's device and inode alone tell the image.
    const bool readOnly = firstLine(block / "ro") == "1";
    std::string image = "[" + backing + " device=" + std::to_string(st.st_dev) + " inode=" + std::to_string(st.st_ino);
    if (readOnly) {
        const FileOrigin holder = originOf(backing, depth + 1);
        if (!holder.timesTellChanges) return notBelieved();
        image += " size=" + std::to_string(st.st_size) + " modified=" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + " changed=" + std::to_string(st.st_ctim.tv_sec) + "." +
                 std::to_string(st.st_ctim.tv_nsec) + holder.image;
    }
    return FileOrigin{true, image + "]"};
}

FileOrigin originOf(const fs::path& path, int depth) {
    struct statfs system {};
    struct stat st {};
    if (depth > kDepth || ::statfs(path.c_str(), &system) != 0 || ::stat(path.c_str(), &st) != 0) return notBelieved();
    const auto type = static_cast<unsigned long>(system.f_type);
    if (type == OVERLAYFS_SUPER_MAGIC || type == FUSE_SUPER_MAGIC) {
        std::error_code error;
        const fs::path resolved = fs::canonical(path, error);
        const std::optional<Mount> mount = error ? std::nullopt : mountHolding(resolved);
        if (!mount) return notBelieved();
        if (type == FUSE_SUPER_MAGIC) {
            return mount->type.starts_with("fuse.") && fuseKeepsTimes(std::string_view(mount->type).substr(5)) ? FileOrigin{true, {}}
                                                                                                              : notBelieved();
        }
        const std::vector<fs::path> layers = lowerLayers(mount->options);
        if (mount->type != "overlay" || layers.empty()) return notBelieved();
        FileOrigin origin{true, {}};
        for (const fs::path& layer : layers) {
            const FileOrigin below = originOf(layer, depth + 1);
            if (!below.timesTellChanges) return notBelieved();
            origin.image += below.image;
        }
        return origin;
    }
    if (const std::optional<FileOrigin> loop = loopOrigin(st.st_dev, depth)) return *loop;
    return isImageType(type) ? notBelieved() : FileOrigin{true, {}};
}

}  // namespace

FileOrigin FileOrigin::of(const fs::path& path) { return originOf(path, 0); }

}  // namespace compute

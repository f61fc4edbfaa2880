#include "Platform/Compute/FileOrigin.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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

// NTFS's magic numbers as Linux's drivers give them (neither is in linux/magic.h): ntfs3's, and the
// old read-only driver's.
constexpr unsigned long kNtfs3Magic = 0x7366746e;
constexpr unsigned long kNtfsMagic = 0x5346544e;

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
    std::string source;   // what it was mounted from (a device's path, for a file system on one)
    std::string options;  // the file system's own, as mountinfo shows them (escaped)
    bool readOnly() const { return options == "ro" || options.starts_with("ro,"); }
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
        mount.source = unescape(source);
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

// The file system's own identity: statfs's f_fsid, which ext4 and btrfs make from their UUID and
// others (xfs) from their device: two images of one UUID, or two xfs images, written in turn onto
// one device have one identity.
std::string identityOf(const struct statfs& system) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08x%08x", static_cast<unsigned>(system.f_fsid.__val[0]),
                  static_cast<unsigned>(system.f_fsid.__val[1]));
    return std::string("[filesystem=") + hex + "]";
}

// The block device a file system is mounted from, where it is on one: the file's device where
// that is a block device; else the mount's source, for file systems that give their files device
// numbers of their own (btrfs, one per subvolume).
std::optional<fs::path> blockDevice(dev_t device, const std::optional<Mount>& mount) {
    std::error_code error;
    const auto sysfs = [](dev_t number) {
        return fs::path("/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number)));
    };
    if (fs::exists(sysfs(device), error)) return sysfs(device);
    struct stat st {};
    if (!mount || !mount->source.starts_with('/') || ::stat(mount->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    if (!fs::exists(sysfs(st.st_rdev), error)) return std::nullopt;
    return sysfs(st.st_rdev);
}

FileOrigin originOf(const fs::path& path, int depth);

// For a file system on a loop device (or a partition of one): its image file's identity. Not
// believed where the image file cannot be told (removed or replaced since it was bound: the
// kernel names it "... (deleted)"), nor where its times are needed and are not believed.
std::optional<FileOrigin> loopOrigin(fs::path block, bool nothingWrites, int depth) {
    std::error_code error;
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
    std::string image = "[" + backing + " device=" + std::to_string(st.st_dev) + " inode=" + std::to_string(st.st_ino) +
                        " size=" + std::to_string(st.st_size);
    if (nothingWrites || firstLine(block / "ro") == "1") {
        const FileOrigin holder = originOf(backing, depth + 1);
        if (!holder.timesTellChanges) return notBelieved();
        return FileOrigin{true, image + " modified=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                                    " changed=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) +
                                    holder.holder + "]"};
    }
    // A file system written through the loop device moves its image file's times at every write
    // (a mount's own bookkeeping, access times, prepared weights kept beside the model), so they
    // cannot key it without a fresh preparation after each. The binding can: the disk sequence
    // number grows at every binding and is never repeated while the system runs (with the boot's
    // identity, never at all). An image copied over the bound file between two mounts of one
    // binding (bound once, as by `losetup`) brings its own file system identity along where its
    // UUID is its own; two of one UUID, or of a file system whose identity is its device's, are
    // told apart by the sample of their files' bytes that every key holds.
    const std::string boot = firstLine("/proc/sys/kernel/random/boot_id");
    const std::string sequence = firstLine(block / "diskseq");
    if (boot.empty() || sequence.empty()) return notBelieved();
    return FileOrigin{true, image + " bound=" + boot + "/" + sequence + "]"};
}

// The origin of the file that `system` and `st` describe, at `resolved` (its path, every link
// resolved; empty where it cannot be told).
FileOrigin originOf(const struct statfs& system, const struct stat& st, const fs::path& resolved, int depth) {
    const auto type = static_cast<unsigned long>(system.f_type);
    // Every FUSE file system's times are its serving program's: an image's where it serves one, the
    // serving side's for sshfs, rclone and GVfs, which may be an image mounted there and swapped,
    // and a file's elsewhere for the document portal, whose origin this process cannot see. A file
    // served through FUSE is told by its bytes.
    if (type == FUSE_SUPER_MAGIC || FileOrigin::changeTimeIsSettable(type)) return notBelieved();
    const std::optional<Mount> mount = resolved.empty() ? std::nullopt : mountHolding(resolved);
    if (type == OVERLAYFS_SUPER_MAGIC) {
        const std::vector<fs::path> layers = mount ? lowerLayers(mount->options) : std::vector<fs::path>{};
        if (!mount || mount->type != "overlay" || layers.empty()) return notBelieved();
        FileOrigin origin{true, {}};
        for (const fs::path& layer : layers) {
            const FileOrigin below = originOf(layer, depth + 1);
            if (!below.timesTellChanges) return notBelieved();
            origin.holder += below.holder;
        }
        return origin;
    }
    const bool readOnly = mount && mount->readOnly();
    const std::optional<fs::path> block = blockDevice(st.st_dev, mount);
    if (block) {
        if (std::optional<FileOrigin> loop = loopOrigin(*block, readOnly || isImageType(type), depth)) {
            if (loop->timesTellChanges) loop->holder = identityOf(system) + loop->holder;
            return *loop;
        }
    }
    if (isImageType(type) || (block && readOnly)) return notBelieved();
    return FileOrigin{true, identityOf(system)};
}

FileOrigin originOf(const fs::path& path, int depth) {
    struct statfs system {};
    struct stat st {};
    if (depth > kDepth || ::statfs(path.c_str(), &system) != 0 || ::stat(path.c_str(), &st) != 0) return notBelieved();
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    return originOf(system, st, error ? fs::path() : resolved, depth);
}

}  // namespace

bool FileOrigin::changeTimeIsSettable(unsigned long fileSystemType) {
    switch (fileSystemType) {
        // FAT (vfat, msdos) and exFAT keep no change time: Linux shows the modification time as
        // one, so a file rewritten in place and given its old modification time back (touch -r,
        // cp -p, rsync -t --inplace) is alike in every fact, as a stick comes back each time.
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        // NTFS keeps one, but the system that writes the disk may set it, as Windows lets any
        // program do (and ntfs-3g, through FUSE, which is never believed anyway).
        case kNtfs3Magic:
        case kNtfsMagic: return true;
        default: return false;
    }
}

FileOrigin FileOrigin::of(int descriptor) {
    struct statfs system {};
    struct stat st {};
    // A file no name leads to any more (replaced or removed since it was opened) lies nowhere in
    // the mount table; its name as the kernel has it now (links resolved) says where it lies.
    if (::fstatfs(descriptor, &system) != 0 || ::fstat(descriptor, &st) != 0 || st.st_nlink == 0) return notBelieved();
    std::error_code error;
    const fs::path resolved = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
    if (error || !resolved.is_absolute()) return notBelieved();
    return originOf(system, st, resolved, 0);
}

}  // namespace compute

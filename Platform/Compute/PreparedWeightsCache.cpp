#include "Platform/Compute/PreparedWeightsCache.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/FileOrigin.hpp"
#include "Platform/Compute/ParallelRead.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Compute/WeightMemory.hpp"

#include <oneapi/dnnl/dnnl.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace compute {

namespace fs = std::filesystem;

namespace {

// The version of this file's layout; the prepared forms have their own (PreparedWeights).
constexpr std::uint32_t kFormatVersion = 1;
constexpr char kMagic[8] = {'M', 'U', 'R', 'M', 'L', 'Y', 'P', 'W'};
// The header's page; arrays follow, each on a whole cache line, then the table.
constexpr std::uint64_t kDataStart = 4096;
constexpr std::uint64_t kArrayAlignment = 64;
// A temporary file no writer holds whose date is further than this from now, either way, was
// left by a writer that ended (a writer locks its file as soon as it has made it; a date ahead is
// one a clock set back left).
constexpr auto kAbandoned = std::chrono::seconds(5);
// Room a file leaves on its disk besides itself (and an eighth of its size), for everything else
// that disk holds: a cache never takes its last free space.
constexpr std::uint64_t kSpareBytes = std::uint64_t{256} << 20;
// Arrays are written in pieces of this size, so that a writer given up stops soon.
constexpr std::size_t kWritePiece = std::size_t{16} << 20;

struct Header {
    char magic[8];
    std::uint32_t format;
    std::uint32_t dataStart;
    std::uint64_t fileBytes;
    std::uint64_t keyLow;
    std::uint64_t keyHigh;
    std::uint64_t tableOffset;
    std::uint64_t tableBytes;
    std::uint64_t tableChecksum;
    std::uint64_t checksum;  // of the bytes before it
};

std::uint64_t headerChecksum(const Header& h) { return XXH3_64bits(&h, offsetof(Header, checksum)); }

std::pair<std::uint64_t, std::uint64_t> digest(std::string_view text) {
    const XXH128_hash_t h = XXH3_128bits(text.data(), text.size());
    return {h.low64, h.high64};
}

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

bool readAll(int fd, void* data, std::size_t bytes, std::uint64_t offset) {
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, at, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

void writeAll(int fd, const void* data, std::size_t bytes, std::uint64_t offset) {
    const auto* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, at, std::min<std::size_t>(bytes, std::size_t{1} << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(errnoText("cannot write the prepared weights"));
        at += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Bytes a file of `bytes` needs free on its disk before it is written.
std::uint64_t roomFor(std::uint64_t bytes) { return bytes + bytes / 8 + kSpareBytes; }

// Bytes free to this user on the file system of `fd`; the most there is when it cannot be told.
std::uint64_t freeBytes(int fd) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The table's bytes: numbers and texts, read back with every length checked.
class TableWriter {
public:
    void number(std::uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void text(std::string_view t) {
        number(t.size());
        bytes_.append(t);
        bytes_.append(alignUp(t.size(), 8) - t.size(), '\0');
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class TableReader {
public:
    TableReader(const char* data, std::size_t bytes) : at_(data), end_(data + bytes) {}
    std::uint64_t number() {
        need(8);
        std::uint64_t v;
        std::memcpy(&v, at_, 8);
        at_ += 8;
        return v;
    }
    std::string text() {
        const std::uint64_t n = number();
        need(alignUp(n, 8));
        std::string t(at_, static_cast<std::size_t>(n));
        at_ += alignUp(n, 8);
        return t;
    }
    bool done() const { return at_ == end_; }

private:
    void need(std::uint64_t n) const {
        if (n > static_cast<std::uint64_t>(end_ - at_)) throw std::runtime_error("the table is cut short");
    }
    const char* at_;
    const char* end_;
};

using SystemTime = std::chrono::system_clock::time_point;

// When a temporary file of a writer may be removed: none while a writer holds it (or it is not a
// regular file); else once its date is not that of one just made, which its writer is about to
// lock (now, for one long made or dated ahead).
std::optional<SystemTime> abandonedAt(const fs::path& file) {
    Descriptor d(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (d.fd < 0 || ::flock(d.fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const SystemTime modified(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const SystemTime now = std::chrono::system_clock::now();
    const auto age = now - modified;
    return age > kAbandoned || age < -kAbandoned ? now : modified + kAbandoned;
}

// The characters of names made by safeName: letters, digits, '_' and '-'.
bool plainCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool plainName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), plainCharacter); }

// Where a cache file is kept: beside its model, or in the user's cache folder.
enum class Place { beside, userCache };

// Temporary files of this cache's own writers, by the names they are made with: "." + the file's
// name + "." + mkostemp's six letters or digits, the file's name "prepared-<name>.weights" beside
// a model and "<16 hexadecimal digits>-<folder>-<name>.weights" in the user's cache folder. Other
// hidden files in a model folder are the user's, whatever they are named.
bool isWriterTemporary(std::string_view name, Place place) {
    constexpr std::string_view kEnd = ".weights.";
    constexpr std::size_t kRandom = 6;
    if (name.size() < 1 + kEnd.size() + kRandom || name.front() != '.') return false;
    const std::string_view random = name.substr(name.size() - kRandom);
    if (!std::all_of(random.begin(), random.end(), [](char c) { return plainCharacter(c) && c != '_' && c != '-'; })) return false;
    const std::string_view stem = name.substr(1, name.size() - 1 - kEnd.size() - kRandom);
    if (name.substr(1 + stem.size(), kEnd.size()) != kEnd) return false;
    if (place == Place::beside) {
        constexpr std::string_view kPrefix = "prepared-";
        return stem.starts_with(kPrefix) && plainName(stem.substr(kPrefix.size()));
    }
    return stem.size() > 17 && std::all_of(stem.begin(), stem.begin() + 16, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           }) && stem[16] == '-' && plainName(stem.substr(17));
}

// Removes the temporary files writers left in `folder` once they are abandoned. Returns when the
// last of those too new to tell will be, if any.
std::optional<SystemTime> removeAbandonedTemporaries(const fs::path& folder, Place place) {
    std::optional<SystemTime> due;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path file = it->path();
        if (!isWriterTemporary(file.filename().string(), place)) continue;
        const std::optional<SystemTime> at = abandonedAt(file);
        if (!at) continue;
        if (*at <= std::chrono::system_clock::now()) {
            std::error_code ignored;
            fs::remove(file, ignored);
        } else {
            due = std::max(due.value_or(*at), *at);
        }
    }
    return due;
}

// A file's device, inode, size and times, as a key names them.
std::string factsOf(const struct stat& st) {
    return "device=" + std::to_string(st.st_dev) + " inode=" + std::to_string(st.st_ino) + " size=" + std::to_string(st.st_size) +
           " modified=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
           " changed=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Digests the pieces of the file `fd` (named `path`, `bytes` long) that `piece` places: piece k of
// `count` is `piece(k)` = {offset, length}, each read on the pool's threads and digested alone,
// the digests then digested together. Empty with `problem` set where one cannot be read whole.
std::string piecesDigest(int fd, const fs::path& path, std::uint64_t bytes, std::size_t count,
                         const std::function<std::pair<std::uint64_t, std::size_t>(std::size_t)>& piece, std::string& problem) {
    constexpr std::size_t kRead = std::size_t{1} << 20;  // per read
    std::vector<XXH128_hash_t> digests(count);
    std::atomic<int> readError{0};  // an errno, or -1 for a file that ended early
    parallelFor(static_cast<std::int64_t>(count), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<char> buffer;
        for (std::size_t k = begin; k < end && readError.load(std::memory_order_relaxed) == 0; ++k) {
            const auto [first, length] = piece(k);
            XXH3_state_t* state = XXH3_createState();
            XXH3_128bits_reset(state);
            const std::uint64_t last = std::min<std::uint64_t>(bytes, first + length);
            for (std::uint64_t at = first; at < last; at += kRead) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRead, last - at));
                buffer.resize(std::max(buffer.size(), n));
                errno = 0;
                if (!readAll(fd, buffer.data(), n, at)) {
                    readError.store(errno != 0 ? errno : -1);
                    break;
                }
                XXH3_128bits_update(state, buffer.data(), n);
            }
            digests[k] = XXH3_128bits_digest(state);
            XXH3_freeState(state);
        }
    });
    if (const int error = readError.load(); error > 0) {
        errno = error;
        problem = errnoText("cannot read " + path.string());
        return {};
    } else if (error < 0) {
        problem = path.string() + " ended before its size";
        return {};
    }
    return PreparedWeightsCache::contentDigest(digests.data(), digests.size() * sizeof(XXH128_hash_t));
}

// The 128-bit digest of every byte of the file `fd`, read in pieces of 16 MB.
std::string fileDigest(int fd, const fs::path& path, std::uint64_t bytes, std::string& problem) {
    constexpr std::uint64_t kChunk = std::uint64_t{16} << 20;
    return piecesDigest(fd, path, bytes, static_cast<std::size_t>((bytes + kChunk - 1) / kChunk),
                        [&](std::size_t k) { return std::pair{k * kChunk, static_cast<std::size_t>(kChunk)}; }, problem);
}

// The digest of a sample of the file `fd`: kSamples blocks of kSampleBytes spread evenly over it,
// from its first to its last (the whole file where it is not much larger). Two files whose
// bytes differ throughout, as two models' weights do, differ in it; reading it costs a few
// hundred page reads, from disk too at a start after a reboot. The reads ahead the system makes
// for a file read in order are left out meanwhile: each would read many times the block.
std::string sampleDigest(int fd, const fs::path& path, std::uint64_t bytes, std::string& problem) {
    constexpr std::size_t kSamples = 256, kSampleBytes = 4096;
    if (bytes <= 2 * kSamples * kSampleBytes) return fileDigest(fd, path, bytes, problem);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    const std::string digest = piecesDigest(
        fd, path, bytes, kSamples,
        [&](std::size_t k) {
            // Each block on a block boundary but the last, which ends the file.
            const std::uint64_t span = bytes - kSampleBytes;
            const std::uint64_t at = k + 1 == kSamples ? span : span / (kSamples - 1) * k / kSampleBytes * kSampleBytes;
            return std::pair{at, kSampleBytes};
        },
        problem);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
    return digest;
}

std::string safeName(std::string_view name) {
    std::string safe;
    bool changed = name.empty() || name.size() > 64;
    for (char c : name.substr(0, 64)) {
        const bool plain = plainCharacter(c);
        safe += plain ? c : '_';
        changed = changed || !plain;
    }
    if (changed) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(name.data(), name.size())));
        safe += hex;
    }
    return safe;
}

std::string cpuPath() {
    const CpuFeatures& f = Cpu::features();
    std::string text = "cpu cap=";
    switch (Cpu::cap()) {
        case CpuCap::avx2: text += "avx2"; break;
        case CpuCap::avx512: text += "avx512"; break;
        case CpuCap::native: text += "native"; break;
    }
    text += " features=";
    for (const auto& [name, present] :
         {std::pair{"avx", f.avx}, {"avx2", f.avx2}, {"fma", f.fma}, {"f16c", f.f16c}, {"avx512f", f.avx512f},
          {"avx512bw", f.avx512bw}, {"avx512vl", f.avx512vl}, {"avx512dq", f.avx512dq}, {"avx512bf16", f.avx512bf16},
          {"avx512vnni", f.avx512vnni}}) {
        if (present) text += std::string(name) + ",";
    }
    const dnnl_version_t* dnnl = dnnl_version();
    text += " bf16units=" + std::to_string(reducedPrecisionAvailable()) + " products=" +
            (reducedPrecisionProducts() ? "bf16" : int8Products() ? "int8" : "fp32") + " onednn=" + std::to_string(dnnl->major) + "." +
            std::to_string(dnnl->minor) + "." + std::to_string(dnnl->patch);
    return text;
}

// Why this user's file cannot take the place of what lies at `file` beside a model, if it cannot:
// another user's file there is left to them (in a sticky folder it cannot be replaced at all, and
// in a folder both may write, each replacing the other's would prepare and write the whole file
// at every start of either), and a folder cannot be replaced by a file.
std::string besideRefusal(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {};
    if (st.st_uid != ::geteuid()) return file.string() + " belongs to another user";
    if (S_ISDIR(st.st_mode)) return file.string() + " is a folder";
    return {};
}

// What the fallback file of a model says it belongs to; empty when it cannot be read.
std::string originOf(const fs::path& file) {
    Descriptor d(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    Header h{};
    if (d.fd < 0 || !readAll(d.fd, &h, sizeof h, 0) || std::memcmp(h.magic, kMagic, 8) != 0 || headerChecksum(h) != h.checksum ||
        h.tableBytes > (std::uint64_t{1} << 30)) {
        return {};
    }
    std::string table(static_cast<std::size_t>(h.tableBytes), '\0');
    if (!readAll(d.fd, table.data(), table.size(), h.tableOffset) || XXH3_64bits(table.data(), table.size()) != h.tableChecksum) return {};
    try {
        TableReader r(table.data(), table.size());
        r.text();  // the key
        return r.text();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

struct PreparedWeightsCache::Entry {
    struct Array {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
        std::uint64_t checksum = 0;
    };
    std::vector<std::int64_t> numbers;
    std::vector<Array> arrays;
};

// Writes a new file on a thread of its own, so that a load never waits for the disk (a first
// start often follows a download whose pages the system is still writing out, and then writes
// are slowed to the disk's pace): arrays as they come, then the table and the header, then the
// file is renamed over the old one. Weights wait in the queue until written. The temporary file
// is locked while it is written, so that another writer can tell it from one left behind by a
// writer that ended. A write that fails (a full disk, a folder removed meanwhile) or that is
// given up closes and removes its temporary file at once, and lets go of the weights it held.
class PreparedWeightsCache::Writer {
public:
    /// Throws where no file can be made in the target's folder, or its disk has no room for
    /// `expectedBytes`.
    Writer(fs::path target, bool fallback, std::uint64_t expectedBytes) : fallback_(fallback), target_(std::move(target)) {
        const std::string name = "." + target_.filename().string() + ".XXXXXX";
        std::string path = (target_.parent_path() / name).string();
        fd_ = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(errnoText("cannot create a file in " + target_.parent_path().string()));
        temporary_ = path;
        ::flock(fd_, LOCK_EX);
        if (const std::uint64_t free = freeBytes(fd_); free < roomFor(expectedBytes)) {
            discard();
            throw std::runtime_error("no room for the " + std::to_string(expectedBytes >> 20) + " MB of prepared weights in " +
                                     target_.parent_path().string() + " (" + std::to_string(free >> 20) + " MB free)");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Writer() {
        {
            // A file being completed is waited for; the last sweep after it is not.
            std::lock_guard lock(mutex_);
            if (!committing_) abandoned_ = true;
            dropped_ = true;
        }
        wake_.notify_all();
        thread_.join();
        discard();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool fallback() const { return fallback_; }
    const fs::path& target() const { return target_; }

    void add(std::pair<std::uint64_t, std::uint64_t> identity, PreparedWeights weights) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        queue_.emplace_back(identity, std::move(weights));
        wake_.notify_all();
    }

    /// Completes the file once every weight added is written; `after` runs once it is in place.
    void commit(std::string key, std::string origin, std::function<void()> after) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
        origin_ = std::move(origin);
        after_ = std::move(after);
        committing_ = true;
        wake_.notify_all();
    }

    /// Gives the file up, even one being completed: the writer stops at its next piece.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        wake_.notify_all();
    }

    bool done() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    void run() {
        // Behind the load's own threads, which prepare the weights this one writes.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        try {
            removeAbandonedTemporaries(target_.parent_path(), place());
            for (;;) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return abandoned_ || committing_ || !queue_.empty(); });
                if (abandoned_) break;
                if (queue_.empty()) {
                    lock.unlock();
                    complete();
                    break;
                }
                auto [identity, weights] = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                write(identity, weights.image());
            }
        } catch (const std::exception&) {
            // Nothing is kept: the next load prepares the weights again and tries once more.
        }
        // Whatever is not in place goes now, not when this writer is dropped (at the next load
        // that writes, or at exit): its disk space with it.
        discard();
        std::deque<std::pair<std::pair<std::uint64_t, std::uint64_t>, PreparedWeights>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        finished_ = true;
    }

    // Closes and removes the temporary file, when there is one still.
    void discard() {
        if (fd_ < 0) return;
        ::unlink(temporary_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

    bool givenUp() {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    // `bytes` at `offset`, a piece at a time: each piece only while the writer is not given up,
    // its file still has a name (its folder may have been removed) and its disk still has room.
    void writePieces(const void* data, std::size_t bytes, std::uint64_t offset) {
        const auto* at = static_cast<const char*>(data);
        while (bytes > 0) {
            if (givenUp()) throw std::runtime_error("given up");
            struct stat st {};
            if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) throw std::runtime_error("the temporary file is gone");
            const std::size_t piece = std::min(bytes, kWritePiece);
            if (freeBytes(fd_) < piece + kSpareBytes) throw std::runtime_error("the disk is nearly full");
            writeAll(fd_, at, piece, offset);
            at += piece;
            bytes -= piece;
            offset += piece;
        }
    }

    void write(std::pair<std::uint64_t, std::uint64_t> identity, const PreparedWeights::Image& image) {
        entries_.number(identity.first);
        entries_.number(identity.second);
        entries_.number(image.numbers.size());
        for (std::int64_t v : image.numbers) entries_.number(static_cast<std::uint64_t>(v));
        entries_.number(image.arrays.size());
        for (const auto& array : image.arrays) {
            end_ = alignUp(end_, kArrayAlignment);
            writePieces(array.data(), array.size(), end_);
            entries_.number(end_);
            entries_.number(array.size());
            entries_.number(XXH3_64bits(array.data(), array.size()));
            end_ += array.size();
        }
        ++count_;
    }

    void complete() {
        TableWriter table;
        table.text(key_);
        table.text(origin_);
        table.number(count_);
        const std::string bytes = table.bytes() + entries_.bytes();
        Header h{};
        std::memcpy(h.magic, kMagic, 8);
        h.format = kFormatVersion;
        h.dataStart = static_cast<std::uint32_t>(kDataStart);
        h.tableOffset = alignUp(end_, 8);
        h.tableBytes = bytes.size();
        h.tableChecksum = XXH3_64bits(bytes.data(), bytes.size());
        h.fileBytes = h.tableOffset + h.tableBytes;
        const auto keyDigest = digest(key_);
        h.keyLow = keyDigest.first;
        h.keyHigh = keyDigest.second;
        h.checksum = headerChecksum(h);
        writePieces(bytes.data(), bytes.size(), h.tableOffset);
        if (::ftruncate(fd_, static_cast<off_t>(h.fileBytes)) != 0) throw std::runtime_error(errnoText("cannot size the prepared weights"));
        writeAll(fd_, &h, sizeof h, 0);
        // Files beside a model are read like the model; the user's own cache stays the user's.
        if (!fallback_) ::fchmod(fd_, 0644);
        if (givenUp()) throw std::runtime_error("given up");
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw std::runtime_error(errnoText("cannot put " + target_.string() + " in place"));
        ::close(fd_);
        fd_ = -1;
        if (after_) after_();
        // Once more now that this file is in place, and again once the temporaries too new to tell
        // then can be told: a writer killed just before this load began left one that no load of
        // this session would remove, as the model loads once a session.
        if (const std::optional<SystemTime> due = removeAbandonedTemporaries(target_.parent_path(), place())) {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, *due, [&] { return abandoned_ || dropped_; })) {
                lock.unlock();
                removeAbandonedTemporaries(target_.parent_path(), place());
            }
        }
    }

    Place place() const { return fallback_ ? Place::userCache : Place::beside; }

    const bool fallback_;
    const fs::path target_;
    fs::path temporary_;
    int fd_ = -1;
    std::uint64_t end_ = kDataStart;
    std::uint64_t count_ = 0;
    TableWriter entries_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::pair<std::uint64_t, std::uint64_t>, PreparedWeights>> queue_;
    std::string key_, origin_;
    std::function<void()> after_;
    bool committing_ = false;
    bool dropped_ = false;  // no one keeps this writer: it ends once its file is in place
    bool abandoned_ = false;
    bool finished_ = false;
    std::thread thread_;
};

namespace {

// Writers whose load has ended, until they are done. A process that ends gives up those still at
// work rather than wait for them (a large model's file takes seconds to write): the next load
// writes the file again.
class BackgroundWriters {
public:
    struct Adopted {
        std::shared_ptr<void> writer;
        std::function<bool()> done;
        std::function<void()> abandon;
    };
    static BackgroundWriters& instance() {
        static BackgroundWriters writers;
        return writers;
    }
    ~BackgroundWriters() {
        for (const Adopted& w : writers_) w.abandon();
        writers_.clear();  // each writer's destructor waits for its thread, which stops at its next piece
    }

    void adopt(Adopted writer) {
        std::lock_guard lock(mutex_);
        std::erase_if(writers_, [](const Adopted& w) { return w.done(); });
        writers_.push_back(std::move(writer));
    }

    void waitForAll() {
        std::vector<Adopted> writers;
        {
            std::lock_guard lock(mutex_);
            writers.swap(writers_);
        }
        writers.clear();  // each writer's destructor waits for its file
    }

private:
    std::mutex mutex_;
    std::vector<Adopted> writers_;
};

}  // namespace

void PreparedWeightsCache::waitForWrites() { BackgroundWriters::instance().waitForAll(); }

namespace {

std::mutex& keyingHookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const PreparedWeightsCache::KeyingHook>& keyingHook() {
    static std::shared_ptr<const PreparedWeightsCache::KeyingHook> hook;
    return hook;
}

void callKeyingHook(const fs::path& modelFolder) {
    std::shared_ptr<const PreparedWeightsCache::KeyingHook> hook;
    {
        std::lock_guard lock(keyingHookMutex());
        hook = keyingHook();
    }
    if (hook) (*hook)(modelFolder);  // without the lock: it may take its time
}

}  // namespace

PreparedWeightsCache::KeyingHook PreparedWeightsCache::setKeyingHook(KeyingHook hook) {
    auto next = hook ? std::make_shared<const KeyingHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(keyingHookMutex());
    std::swap(keyingHook(), next);
    return next ? *next : KeyingHook();
}

std::string PreparedWeightsCache::Key::text() const {
    std::string text = "prepared weights format=" + std::to_string(format) + " layout=" + std::to_string(layout) + "\n" +
                       processor + "\nname " + name + "\n";
    for (const std::string& file : files) text += file + "\n";
    return text;
}

PreparedWeightsCache::Key PreparedWeightsCache::Key::current(const fs::path& modelFolder, const std::vector<Source>& files,
                                                             std::string_view name) {
    callKeyingHook(modelFolder);
    Key key;
    key.format = kFormatVersion;
    key.layout = PreparedWeights::kLayoutVersion;
    key.processor = cpuPath();
    key.name = name;
    for (const Source& file : files) {
        const fs::path path = modelFolder / file.path;
        if (file.descriptor < 0) {
            // Read whole by the load: keyed by what it read.
            key.bytes += file.bytes.size();
            key.files.push_back(file.path.string() + " size=" + std::to_string(file.bytes.size()) +
                                " content=" + contentDigest(file.bytes.data(), file.bytes.size()));
            continue;
        }
        // Keyed by the file the load reads, whatever its path names now. The change time moves
        // with every write and cannot be set back, so that a file rewritten in place with its
        // modification time restored (cp -p, rsync -t, an archive unpacked) has a new key. Where
        // the file system's times are an image's, or its change time can be set back as on FAT
        // (FileOrigin), by the file's bytes: one pass over
        // them at every load; else with what holds the file (its file system's identity, on a loop
        // device the image file it lies in) and a sample of its bytes, for the files that all of
        // those cannot tell apart (an image written over another of one layout, by whatever way
        // it is reached).
        struct stat st {};
        if (::fstat(file.descriptor, &st) != 0) {
            key.unkeyed = errnoText("cannot key " + path.string());
            break;
        }
        if (!S_ISREG(st.st_mode)) {
            key.unkeyed = path.string() + " is not a regular file";
            break;
        }
        if (st.st_nlink == 0) {
            key.unkeyed = path.string() + " was replaced or removed as the model loaded";
            break;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        key.bytes += size;
        key.opened.emplace_back(path, factsOf(st));
        const FileOrigin origin = FileOrigin::of(file.descriptor);
        if (!origin.timesTellChanges) {
            const std::string content = fileDigest(file.descriptor, path, size, key.unkeyed);
            if (content.empty()) break;
            key.files.push_back(file.path.string() + " size=" + std::to_string(size) + " content=" + content);
            continue;
        }
        const std::string sample = sampleDigest(file.descriptor, path, size, key.unkeyed);
        if (sample.empty()) break;
        key.files.push_back(file.path.string() + " " + key.opened.back().second + " sample=" + sample +
                            (origin.holder.empty() ? "" : " image=" + origin.holder));
    }
    std::sort(key.files.begin(), key.files.end());
    key.files.erase(std::unique(key.files.begin(), key.files.end()), key.files.end());
    return key;
}

PreparedWeightsCache::Key PreparedWeightsCache::Key::current(const fs::path& modelFolder, const std::vector<fs::path>& files,
                                                             std::string_view name) {
    std::vector<std::unique_ptr<Descriptor>> opened;
    std::vector<Source> sources;
    for (const fs::path& file : files) {
        // Never an open that waits (a FIFO): anything but a regular file is refused by its type.
        opened.push_back(std::make_unique<Descriptor>(::open((modelFolder / file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
        if (opened.back()->fd < 0) {
            Key key;
            key.unkeyed = errnoText("cannot key " + (modelFolder / file).string());
            return key;
        }
        sources.push_back({file, opened.back()->fd, {}});
    }
    return current(modelFolder, sources, name);
}

PreparedWeightsCache::PreparedWeightsCache(const fs::path& modelFolder, const std::vector<Source>& files, std::string_view name,
                                           const fs::path& fallbackFolder)
    : PreparedWeightsCache(modelFolder, name, fallbackFolder, Key::current(modelFolder, files, name)) {}

PreparedWeightsCache::PreparedWeightsCache(const fs::path& modelFolder, const std::vector<fs::path>& files, std::string_view name,
                                           const fs::path& fallbackFolder)
    : PreparedWeightsCache(modelFolder, name, fallbackFolder, Key::current(modelFolder, files, name)) {}

PreparedWeightsCache::PreparedWeightsCache(const fs::path& modelFolder, std::string_view name, const fs::path& fallbackFolder,
                                           Key key)
    : name_(safeName(name)), fallbackFolder_(fallbackFolder), keyText_(key.text()), modelBytes_(key.bytes), opened_(std::move(key.opened)) {
    std::error_code error;
    folder_ = fs::absolute(modelFolder, error).lexically_normal();
    if (folder_.has_filename() == false) folder_ = folder_.parent_path();
    resolved_ = fs::weakly_canonical(folder_, error);
    if (error || resolved_.empty()) resolved_ = folder_;
    if (!key.unkeyed.empty()) {
        // A file made for part of the model could be read for another model.
        problem(key.unkeyed + ": the prepared weights are not kept");
        failed_ = true;
        return;
    }
    for (const fs::path& file : {besidePath(), fallbackPath()}) {
        if (open(file)) return;
    }
}

PreparedWeightsCache::~PreparedWeightsCache() = default;

fs::path PreparedWeightsCache::besidePath() const { return folder_ / ("prepared-" + name_ + ".weights"); }

fs::path PreparedWeightsCache::fallbackPath() const {
    // By the folder's resolved path: a model reached by several paths (links) has one file.
    const std::string where = (resolved_ / ("prepared-" + name_ + ".weights")).string();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH3_64bits(where.data(), where.size())));
    return fallbackFolder_ / (std::string(hex) + "-" + safeName(resolved_.filename().string()) + "-" + name_ + ".weights");
}

std::string PreparedWeightsCache::contentDigest(const void* data, std::size_t bytes) {
    const XXH128_hash_t h = XXH3_128bits(data, bytes);
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(h.high64), static_cast<unsigned long long>(h.low64));
    return hex;
}

std::uint64_t PreparedWeightsCache::expectedBytes() const { return std::max<std::uint64_t>(modelBytes_, pendingBytes_); }

void PreparedWeightsCache::problem(const std::string& text) {
    if (report_.problem.empty()) report_.problem = text;
}

bool PreparedWeightsCache::open(const fs::path& file) {
    // Neither a link followed nor an open that waits (a FIFO): only a regular file is read.
    Descriptor d(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (d.fd < 0) {
        if (errno == ELOOP) {
            problem(file.string() + " is not a regular file: ignored");
        } else if (errno != ENOENT) {
            problem(errnoText("cannot open " + file.string()));
        }
        return false;
    }
    const std::string damaged = file.string() + " is damaged (";
    struct stat st {};
    Header h{};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem(file.string() + " is not a regular file: ignored");
        return false;
    }
    // Its checksums hold against damage, not against whoever can write it: only a file that
    // this user (or root) owns and no one else may write is trusted to hold the model's weights.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        problem(file.string() + " belongs to another user: ignored");
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem(file.string() + " can be written by other users: ignored");
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) < kDataStart || !readAll(d.fd, &h, sizeof h, 0)) {
        problem(damaged + "too short)");
        return false;
    }
    if (std::memcmp(h.magic, kMagic, 8) != 0 || headerChecksum(h) != h.checksum) {
        problem(damaged + "header)");
        return false;
    }
    if (h.format != kFormatVersion || std::make_pair(h.keyLow, h.keyHigh) != digest(keyText_)) {
        problem(file.string() + " was made for other model files, another processor path or another version");
        return false;
    }
    if (h.fileBytes != static_cast<std::uint64_t>(st.st_size) || h.dataStart != kDataStart || h.tableOffset < kDataStart ||
        h.tableOffset > h.fileBytes || h.tableBytes != h.fileBytes - h.tableOffset) {
        problem(damaged + "size " + std::to_string(st.st_size) + " where its header says " + std::to_string(h.fileBytes) + ")");
        return false;
    }
    // The file is read into memory of the process's own rather than mapped: products read their
    // weights at every prediction, measurably slower from the page cache's pages (a fifth more
    // time for a large encoder's BF16 products). Read in parallel, each thread taking the pages
    // it fills; the file is usually still in the page cache after its write.
    const auto fileBytes = static_cast<std::size_t>(h.fileBytes);
    std::shared_ptr<void> memory;
    try {
        memory = weightMemory(fileBytes, false);
    } catch (const std::bad_alloc&) {
        problem("no memory for the " + std::to_string(fileBytes) + " bytes of " + file.string());
        return false;
    }
    if (const int error = readInParallel(d.fd, memory.get(), fileBytes, 0); error != 0) {
        if (error < 0) {
            problem(damaged + "shorter than its header says)");
        } else {
            errno = error;
            problem(errnoText("cannot read " + file.string()));
        }
        return false;
    }
    ::mprotect(memory.get(), fileBytes, PROT_READ);  // nothing writes restored weights
    const char* bytes = static_cast<const char*>(memory.get());
    const char* table = bytes + h.tableOffset;
    if (XXH3_64bits(table, h.tableBytes) != h.tableChecksum) {
        problem(damaged + "table)");
        return false;
    }
    std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> entries;
    try {
        TableReader r(table, static_cast<std::size_t>(h.tableBytes));
        if (r.text() != keyText_) throw std::runtime_error("another key");
        r.text();  // the model folder it was made for
        const std::uint64_t count = r.number();
        for (std::uint64_t e = 0; e < count; ++e) {
            const std::uint64_t low = r.number(), high = r.number();
            Entry entry;
            const std::uint64_t numbers = r.number();
            if (numbers > 1 << 16) throw std::runtime_error("too many numbers");
            for (std::uint64_t k = 0; k < numbers; ++k) entry.numbers.push_back(static_cast<std::int64_t>(r.number()));
            const std::uint64_t arrays = r.number();
            if (arrays > 64) throw std::runtime_error("too many arrays");
            for (std::uint64_t k = 0; k < arrays; ++k) {
                Entry::Array a{r.number(), r.number(), r.number()};
                if (a.offset < kDataStart || a.offset % kArrayAlignment != 0 || a.bytes > h.tableOffset - a.offset) {
                    throw std::runtime_error("an array outside the data");
                }
                entry.arrays.push_back(a);
            }
            entries[{low, high}] = std::move(entry);
        }
        if (!r.done()) throw std::runtime_error("bytes after the table");
    } catch (const std::exception& e) {
        problem(damaged + e.what() + ")");
        return false;
    }
    // Every array's checksum before any is used.
    std::vector<const Entry::Array*> arrays;
    for (const auto& [identity, entry] : entries) {
        for (const Entry::Array& a : entry.arrays) arrays.push_back(&a);
    }
    std::atomic<bool> intact{true};
    parallelFor(static_cast<std::int64_t>(arrays.size()), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end && intact.load(std::memory_order_relaxed); ++k) {
            if (XXH3_64bits(bytes + arrays[k]->offset, arrays[k]->bytes) != arrays[k]->checksum) intact.store(false);
        }
    });
    if (!intact.load()) {
        problem(damaged + "checksum)");
        return false;
    }
    memory_ = std::move(memory);
    entries_ = std::move(entries);
    report_.file = file;
    report_.bytes = h.fileBytes;
    report_.problem.clear();
    return true;
}

PreparedWeights PreparedWeightsCache::prepare(std::string_view identity, const std::function<PreparedWeights()>& make) {
    const auto id = digest(identity);
    if (memory_) {
        if (auto it = entries_.find(id); it != entries_.end()) {
            PreparedWeights::Image image;
            image.numbers = it->second.numbers;
            for (const Entry::Array& a : it->second.arrays) {
                image.arrays.emplace_back(static_cast<const std::byte*>(memory_.get()) + a.offset, static_cast<std::size_t>(a.bytes));
            }
            try {
                // Every restored weight shares the one block the file was read into, so that
                // weights restored side by side can be joined where they lie.
                PreparedWeights restored = PreparedWeights::restore(image, memory_);
                keep(id.first, id.second, restored);
                return restored;
            } catch (const std::invalid_argument& e) {
                problem(report_.file.string() + ": " + e.what());
            }
        }
    }
    PreparedWeights made = make();
    prepared_ = true;
    keep(id.first, id.second, made);
    return made;
}

void PreparedWeightsCache::keep(std::uint64_t identityLow, std::uint64_t identityHigh, const PreparedWeights& weights) {
    if (failed_) return;
    try {
        if (writer_) {
            writer_->add({identityLow, identityHigh}, weights);
            return;
        }
        pending_.push_back({{identityLow, identityHigh}, weights});
        pendingBytes_ += weights.bytes();
        if (!prepared_ || pendingBytes_ < kMinimumBytes) return;
        // Enough to be worth a file, and some not in the one there is: a new file, beside the
        // model if its folder can be written, else in the user's cache folder.
        try {
            besideLeft_ = besideRefusal(besidePath());
            if (!besideLeft_.empty()) throw std::runtime_error(besideLeft_);
            writer_ = std::make_unique<Writer>(besidePath(), false, expectedBytes());
        } catch (const std::exception& beside) {
            std::error_code error;
            fs::create_directories(fallbackFolder_, error);
            try {
                writer_ = std::make_unique<Writer>(fallbackPath(), true, expectedBytes());
            } catch (const std::exception& fallback) {
                throw std::runtime_error(std::string(beside.what()) + "; " + fallback.what());
            }
        }
        for (const auto& [id, w] : pending_) writer_->add(id, w);
        pending_.clear();
    } catch (const std::exception& e) {
        problem(e.what());
        writer_.reset();
        pending_.clear();
        failed_ = true;
    }
}

void PreparedWeightsCache::finish() {
    pending_.clear();
    // Every load, a load that only reads too, removes what writers left behind (a process killed
    // as it wrote) in both places. A writer at work holds its file's lock.
    removeAbandonedTemporaries(folder_, Place::beside);
    removeAbandonedTemporaries(fallbackFolder_, Place::userCache);
    if (!prepared_) {
        if (memory_) report_.outcome = Outcome::read;
        return;
    }
    report_.outcome = Outcome::none;
    report_.file.clear();
    report_.bytes = 0;
    if (!writer_) return;
    // Weights prepared from a file that its path no longer names unchanged (another put in its
    // place, or it was written to, as the model loaded) are given up: a later load keys the file
    // its path names then.
    for (const auto& [path, facts] : opened_) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || factsOf(st) != facts) {
            report_.problem = path.string() + " changed as the model loaded: the prepared weights are not kept";
            writer_.reset();
            return;
        }
    }
    report_.outcome = Outcome::writing;
    report_.file = writer_->target();
    report_.problem.clear();
    if (writer_->fallback() && !besideLeft_.empty()) problem(besideLeft_ + ": left as it is, this user's kept in the user's cache folder");
    const fs::path file = writer_->target();
    const fs::path fallback = fallbackPath();
    const fs::path fallbackFolder = fallbackFolder_;
    std::function<void()> after;
    if (!writer_->fallback()) {
        // The model's folder holds its weights now: an older file in the user's cache goes.
        after = [fallback] {
            std::error_code error;
            fs::remove(fallback, error);
        };
    } else {
        // Files in the user's cache whose model folder is gone go too, and temporary files that
        // writers left behind.
        after = [file, fallbackFolder] {
            std::error_code error;
            for (fs::directory_iterator it(fallbackFolder, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                std::error_code gone;
                if (name.ends_with(".weights") && it->path() != file) {
                    const std::string origin = originOf(it->path());
                    if (!origin.empty() && !fs::exists(origin, gone) && !gone) fs::remove(it->path(), gone);
                }
            }
        };
    }
    writer_->commit(keyText_, resolved_.string(), std::move(after));
    std::shared_ptr<Writer> writer = std::move(writer_);
    BackgroundWriters::instance().adopt({writer, [w = writer.get()] { return w->done(); }, [w = writer.get()] { w->abandon(); }});
}

}  // namespace compute

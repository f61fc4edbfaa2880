#pragma once

#include "Platform/Compute/PreparedWeights.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace compute {

/// The prepared weights of one model kept in a file, so that the next load reads them instead of
/// preparing them again (converting a large model's weights takes seconds at every start).
///
/// The file is keyed by the model files the weights come from, as the load reads them (the
/// program by the digest of the text it parsed; each weight file it names by the descriptor its
/// blobs are read through, whatever its path names meanwhile: its device, inode, size,
/// modification and change times, so that a file rewritten in place keeps no key even with its
/// modification time set back, as a change time cannot be; with its file system's identity and
/// the image file it lies in where a loop device holds it; and the digest of a sample of its
/// bytes, a few hundred blocks spread over it, for files that every one of those facts cannot tell
/// apart, as two images of one layout written in turn onto one device or one kept loop binding;
/// where its times and inode are an image's and alike in two images of one layout (FileOrigin),
/// its size and the digest of all its bytes, read whole at every load), the product path of the
/// process (the processor's
/// features under MURMLY_CPU, whether this model's products run in BF16 or int8, oneDNN's
/// version), the model's `name` (the function loaded) and the versions of this file's format and
/// of the prepared forms; each prepared weight in it by what it was prepared from (`identity`).
/// A model whose files cannot all be keyed has no cache: none is read or written. Weights prepared
/// from a file that its path no longer names unchanged when they are all prepared (another put in
/// its place by rename, as updates do, or the file written to) are not kept. A file with
/// another key, or damaged in any way (its size, its header, the checksum of its table or of any
/// array), anything but a regular file, or one that another user (but root) owns or that others
/// may write, is never used: the weights are prepared afresh and the file written again,
/// replacing it. It is written to a temporary file in the same folder and
/// renamed over the old one, so that a reader, in this process or another, sees a whole file or
/// none.
///
/// Where: `<model folder>/prepared-<name>.weights`; where the model folder cannot be written, or
/// the file there is another user's (a model folder users share: theirs is left to them), the
/// user's cache folder (`fallbackFolder`) holds it under a name made from the model folder's
/// resolved path (one file for a model however it is reached), and files there whose model folder
/// is gone are removed when the next one is written there. One file per model and name in either
/// place, each replaced when its key changes. Models whose prepared weights take fewer than
/// kMinimumBytes are not kept (their preparation is quick, and small models are often read from
/// folders that are not theirs to write), nor is a file the disk has no room for (with a margin
/// for everything else on it). Nothing here fails a load: a cache that cannot be read or written
/// steps aside and says why in report(). A write that fails removes its temporary file at once;
/// temporary files that writers left behind (a process killed as it wrote) are removed by any
/// later load of the model, and after a later write, once they are abandoned (no writer holds
/// them, and they are dated more than a few seconds from now, either way). Only files named as
/// this cache names them are candidates.
/// One load at a time uses a cache object; files are written on threads of their own.
class PreparedWeightsCache {
public:
    static constexpr std::size_t kMinimumBytes = std::size_t{8} << 20;

    /// A model file the weights come from, as the load reads it: through an open descriptor,
    /// which the key is taken from too (so that a file put in place of it at its path meanwhile
    /// keys nothing of the weights read from it), or whole, as `bytes`.
    struct Source {
        std::filesystem::path path;  // in the model folder
        int descriptor = -1;         // -1 where the load read the file whole
        std::string_view bytes;      // the bytes it read then
    };

    /// What a file must have been made for to be used.
    struct Key {
        std::uint32_t format = 0;    // of the file
        std::int64_t layout = 0;     // of the prepared forms (PreparedWeights::kLayoutVersion)
        std::string processor;       // the product path
        std::string name;            // the function loaded
        std::vector<std::string> files;  // each model file: its path in the folder, then what it is
        std::string unkeyed;             // why some file has no key (then no file is made for this one)
        std::uint64_t bytes = 0;         // the files' sizes together: more than their prepared weights take
        // Each file keyed through a descriptor (its path, and its device, inode, size and times
        // then): weights prepared from it are kept only while its path names it still, unchanged.
        std::vector<std::pair<std::filesystem::path, std::string>> opened;
        std::string text() const;
        /// The key for `files` (paths relative to `modelFolder`: the program and the weight files
        /// it names, as the load reads them), this process's product path for the model being
        /// loaded (inside its ModelPrecisionScope) and this build's versions.
        static Key current(const std::filesystem::path& modelFolder, const std::vector<Source>& files, std::string_view name);
        /// The same for the files at these paths, each opened here.
        static Key current(const std::filesystem::path& modelFolder, const std::vector<std::filesystem::path>& files,
                           std::string_view name);
    };

    /// Opens the cache of the model in `modelFolder` (absolute or relative to the working folder)
    /// whose weights come from `files` (as Key::current has them) for the function `name`; reads
    /// and checks the file if there is one.
    PreparedWeightsCache(const std::filesystem::path& modelFolder, const std::vector<Source>& files, std::string_view name,
                         const std::filesystem::path& fallbackFolder);
    PreparedWeightsCache(const std::filesystem::path& modelFolder, const std::vector<std::filesystem::path>& files,
                         std::string_view name, const std::filesystem::path& fallbackFolder);
    /// The same with a key of the caller's (a test's: another version, processor or file).
    PreparedWeightsCache(const std::filesystem::path& modelFolder, std::string_view name,
                         const std::filesystem::path& fallbackFolder, Key key);
    ~PreparedWeightsCache();
    PreparedWeightsCache(const PreparedWeightsCache&) = delete;
    PreparedWeightsCache& operator=(const PreparedWeightsCache&) = delete;

    /// The weights that `make` prepares, restored from the file when it holds them under
    /// `identity` (what they are prepared from and how, in any text that says it fully).
    PreparedWeights prepare(std::string_view identity, const std::function<PreparedWeights()>& make);

    /// Called with the model folder as a key begins to be taken (Key::current: the load has opened
    /// the files it reads), on the loading thread; none by default. Tests replace a model file at
    /// that moment, as an update may. Returns the hook it replaces.
    using KeyingHook = std::function<void(const std::filesystem::path& modelFolder)>;
    static KeyingHook setKeyingHook(KeyingHook hook);

    /// A short text that stands for `bytes` bytes of values (their 128-bit digest), for an
    /// identity of weights prepared from values computed at load.
    static std::string contentDigest(const void* data, std::size_t bytes);

    /// After the model's last prepare(): when weights were prepared afresh, the file is completed
    /// in the background (the weights are written as they are prepared, on a thread of their
    /// own). A process that ends before it is complete does not wait: the file is given up (its
    /// temporary file removed) and the next load writes it.
    void finish();
    /// Waits until every file being written is in place (or given up): for programs that end
    /// right after a load and want the next one to read the file.
    static void waitForWrites();

    enum class Outcome {
        none,     // nothing kept: the model is small, or nothing could be read or written
        read,     // every weight came from the file
        writing,  // weights were prepared, and the file is being written
    };
    struct Report {
        Outcome outcome = Outcome::none;
        std::filesystem::path file;  // the file read or being written
        std::uint64_t bytes = 0;     // its size when read
        std::string problem;         // why a file was not used or cannot be written, when one was not
    };
    const Report& report() const { return report_; }

    /// The file beside the model, and the one in the fallback folder.
    std::filesystem::path besidePath() const;
    std::filesystem::path fallbackPath() const;

private:
    struct Entry;
    class Writer;

    bool open(const std::filesystem::path& file);
    std::uint64_t expectedBytes() const;
    void keep(std::uint64_t identityLow, std::uint64_t identityHigh, const PreparedWeights& weights);
    void problem(const std::string& text);

    std::filesystem::path folder_;
    std::filesystem::path resolved_;  // the model folder, links resolved
    std::string name_;
    std::filesystem::path fallbackFolder_;
    std::string keyText_;
    std::uint64_t modelBytes_ = 0;  // Key::bytes
    std::vector<std::pair<std::filesystem::path, std::string>> opened_;  // Key::opened
    std::shared_ptr<const void> memory_;  // the file read whole, which restored weights share
    std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> entries_;
    // Weights asked for so far, in order, until there are enough to be worth a file: then they
    // are written and each later one as it comes.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, PreparedWeights>> pending_;
    std::size_t pendingBytes_ = 0;
    std::unique_ptr<Writer> writer_;
    bool prepared_ = false;  // some weights were not in the file
    bool failed_ = false;    // writing failed: nothing more is tried
    std::string besideLeft_;  // why the file beside the model is not this user's to replace
    Report report_;
};

}  // namespace compute

#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace benchsupport {

/// Times the loads of a model set (`load` loads it and lets it go) three ways, for the
/// prepared-weights cache, and prints each figure, the medians and the size of the cache:
///   first start   the first load: the weights are prepared and kept beside each model (the
///                 file is completed in the background: the time until then is printed too);
///   next start    a load that maps what the first kept (the files in the page cache, as at a
///                 start soon after another; a start after a reboot reads them from disk first);
///   uncached      a load that prepares everything and keeps nothing, as before the cache: the
///                 cache files moved aside, the model folders read-only (even to root) and no
///                 user cache folder.
/// Next-start and uncached loads alternate `pairs` times, since the machine may be shared.
/// `modelFolders` are the .mlmodelc folders the set loads. Returns the median next-start load.
double timeColdAndWarmLoads(const std::vector<std::filesystem::path>& modelFolders, const std::function<void()>& load, int pairs);

/// Times next-start loads of the model set in `setFolder` (its weights already kept beside each
/// model by a first start) against next-start loads of the same set from a read-only image of it
/// (`type` squashfs or erofs, every time in it fixed), mounted read-only: there the prepared
/// weights are in the user's cache folder and the model files are keyed by their times and the
/// image file the loop device reads, none of their bytes read. `load` loads a set from the folder it is given and lets it go.
/// Alternated `pairs` times, warm (every file in the page cache, as at a start soon after another)
/// and cold (the model files, the image, the loop device and the cache files dropped from the page
/// cache first, as at a first start after a reboot). Prints each figure and the medians; needs
/// root (loop mounts) and the image's tool (mksquashfs, mkfs.erofs).
void timeLoadsFromReadOnlyImage(const std::filesystem::path& setFolder, const std::string& type,
                                const std::function<void(const std::filesystem::path& set)>& load, int pairs);

/// The median of `values` (0 for none).
double median(std::vector<double> values);
/// Seconds that `step` takes.
double timed(const std::function<void()>& step);

/// Drops the pages of `file` (a regular file or a block device) from the page cache, as if it
/// had not been read since the system started.
void dropFromPageCache(const std::filesystem::path& file);
/// The same for every regular file under `folder`.
void dropTreeFromPageCache(const std::filesystem::path& folder);

}  // namespace benchsupport

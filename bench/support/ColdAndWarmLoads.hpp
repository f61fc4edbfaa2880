#pragma once

#include <filesystem>
#include <functional>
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

}  // namespace benchsupport

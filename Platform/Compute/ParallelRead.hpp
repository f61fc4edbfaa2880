#pragma once

#include <cstdint>

namespace compute {

/// Reads `bytes` of the open file `fd` at `offset` into `data` with pread, in pieces of 8 MB on
/// the pool's threads: the page cache serves several readers at once faster than one, and each
/// thread takes the pages of the memory it fills. Returns 0 once every byte is read; else the
/// errno of a read that failed, or -1 where the file ended first (cut short meanwhile).
int readInParallel(int fd, void* data, std::uint64_t bytes, std::uint64_t offset);

}  // namespace compute

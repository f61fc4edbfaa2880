#pragma once

#include <cstddef>
#include <memory>

namespace compute {

/// Memory of the process's own for large arrays of prepared weights, which products read in full
/// at every prediction: an anonymous mapping of `bytes`, zero, advised into huge pages. Those are
/// taken 2 MB per fault, which keeps a large model's load short where a 4 KB fault is dear (a
/// virtual machine: two to four times shorter loads there); encoders' products run as fast as
/// in 4 KB pages, and faster than in the page cache's pages. `faultInNow` takes every page at
/// once, in one call; leave it off when several threads fill the memory at once and take its
/// pages in parallel as they go. Released when the last owner lets go. Throws std::bad_alloc
/// when the system refuses the mapping.
std::shared_ptr<void> weightMemory(std::size_t bytes, bool faultInNow);

}  // namespace compute

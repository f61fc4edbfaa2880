#include "Platform/Compute/WeightMemory.hpp"

#include <new>

#include <sys/mman.h>

namespace compute {

namespace {

// Blocks at least this large hold sets of weights bigger than the processor's last-level cache,
// read from memory at every prediction: there huge pages pay (and a file of kept weights read at
// the next start takes its pages 512 times fewer at a time). Smaller blocks, one matrix or a small
// model's whole set, gained nothing measurable from them, and the small synthesis steps ran a few
// percent slower.
constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;

}  // namespace

std::shared_ptr<void> weightMemory(std::size_t bytes, bool faultInNow) {
    if (bytes == 0) return std::make_shared<char>(0);
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without huge pages (or on a kernel without MADV_POPULATE_WRITE) the memory
    // works the same, its pages taken as they are first written.
    if (bytes >= kHugePagesFrom) ::madvise(memory, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (faultInNow) ::madvise(memory, bytes, MADV_POPULATE_WRITE);
#else
    (void)faultInNow;
#endif
    return std::shared_ptr<void>(memory, [bytes](void* p) { ::munmap(p, bytes); });
}

}  // namespace compute

#include "Platform/Compute/WeightMemory.hpp"

#include <new>

#include <sys/mman.h>

namespace compute {

std::shared_ptr<void> weightMemory(std::size_t bytes, bool faultInNow) {
    if (bytes == 0) return std::make_shared<char>(0);
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Advice only: without huge pages (or on a kernel without MADV_POPULATE_WRITE) the memory
    // works the same, its pages taken as they are first written.
    ::madvise(memory, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (faultInNow) ::madvise(memory, bytes, MADV_POPULATE_WRITE);
#else
    (void)faultInNow;
#endif
    return std::shared_ptr<void>(memory, [bytes](void* p) { ::munmap(p, bytes); });
}

}  // namespace compute

#pragma once

#include "Platform/Compute/ThreadPool.hpp"

#include <cstddef>
#include <utility>

namespace compute {

/// Runs `work()` with every parallel loop it starts, of any pool, on the calling thread alone.
///
/// For work made of many small steps, such as a streaming chunk whose products have a handful
/// of rows or a decoder's one-token calls: handing each step to the pool's workers costs more
/// than the step, and on a busy machine a loop waits for workers the system has preempted. It
/// relies on the pool's rule that a loop started inside a chunk runs inline.
template <class Work>
void onCallingThread(Work&& work) {
    thread_local ThreadPool alone(1);  // no workers: its one chunk runs here
    alone.parallelFor(1, 1, [&](std::size_t, std::size_t) { std::forward<Work>(work)(); });
}

}  // namespace compute

#pragma once

#include <cstdint>
#include <functional>

namespace coreml::mil {

/// Number of threads the interpreter's own loops (and OpenBLAS) use: every online core.
int threadCount();

/// Runs fn(begin, end) over [0, n) split into chunks of at least `grain` items on a shared pool
/// of worker threads; the caller takes part. Calls from inside a chunk, or while another caller
/// uses the pool, run inline.
void parallelFor(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn);

/// Widens IEEE half floats to floats as accelerate::convertHalfToFloat does, with large arrays
/// split over the pool (widening the weights of a big model is bound by memory faults).
void widenHalf(const std::uint16_t* source, float* destination, std::int64_t count);

}  // namespace coreml::mil

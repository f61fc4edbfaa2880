#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace compute {

/// The one CPU engine every oneDNN primitive of the process runs on.
dnnl::engine& oneDnnEngine();

/// oneDNN as Debian builds it runs its loops on OpenMP: each thread that calls it is held to
/// one, since the pool decides the parallelism and oneDNN's own threads would compete with it
/// for the same cores.
void holdOneDnnToOneThread();

}  // namespace compute

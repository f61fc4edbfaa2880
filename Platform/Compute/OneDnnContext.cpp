#include "Platform/Compute/OneDnnContext.hpp"

#include <omp.h>

namespace compute {

dnnl::engine& oneDnnEngine() {
    static dnnl::engine instance(dnnl::engine::kind::cpu, 0);
    return instance;
}

void holdOneDnnToOneThread() {
    thread_local bool done = false;
    if (!done) {
        omp_set_num_threads(1);
        done = true;
    }
}

}  // namespace compute

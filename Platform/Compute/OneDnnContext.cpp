#include "Platform/Compute/OneDnnContext.hpp"

#include "Platform/Compute/Cpu.hpp"

#include <omp.h>

namespace compute {

dnnl::engine& oneDnnEngine() {
    static dnnl::engine instance = [] {
        Cpu::capOneDnn();
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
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

#include "Platform/Whisper/ActivationProduct.hpp"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace whisper {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using DataType = memory::data_type;

dnnl::engine& engine() {
    static dnnl::engine instance(dnnl::engine::kind::cpu, 0);
    return instance;
}

struct Primitive {
    dnnl::matmul matmul;
    std::size_t scratchBytes = 0;
};

// A model has a few shapes (blocks of queries against all frames); creating a primitive costs
// far more than running it.
const Primitive& primitiveFor(std::int64_t m, std::int64_t n, std::int64_t k, bool bRows) {
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, bool>;
    static std::mutex mutex;
    static std::map<Key, Primitive> cache;
    const Key key{m, n, k, bRows};
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) {
            return it->second;
        }
    }
    // Dense operands, no scaling and no post-operations: the form oneDNN runs with its BRGEMM
    // kernels rather than its reference code.
    const memory::desc src({m, k}, DataType::bf16, Tag::ab);
    const memory::desc weights({k, n}, DataType::bf16, bRows ? Tag::ba : Tag::ab);
    const memory::desc dst({m, n}, DataType::f32, Tag::ab);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), attr, engine());
    Primitive primitive{dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
    std::lock_guard lock(mutex);
    return cache.emplace(key, std::move(primitive)).first->second;
}

}  // namespace

void ActivationProduct::multiply(std::int64_t m, std::int64_t n, std::int64_t k, const std::uint16_t* a,
                                 const std::uint16_t* b, bool bRows, float* c) {
    if (m <= 0 || n <= 0) {
        return;
    }
    const Primitive& p = primitiveFor(m, n, k, bRows);
    // The caller's pool owns the parallelism: oneDNN's OpenMP loops stay on this thread.
    thread_local bool oneThread = (omp_set_num_threads(1), true);
    (void)oneThread;
    thread_local dnnl::stream stream(engine());
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < p.scratchBytes) {
        scratch.resize(p.scratchBytes);
    }
    memory src(memory::desc({m, k}, DataType::bf16, Tag::ab), engine(), const_cast<std::uint16_t*>(a));
    memory weights(memory::desc({k, n}, DataType::bf16, bRows ? Tag::ba : Tag::ab), engine(),
                   const_cast<std::uint16_t*>(b));
    memory dst(memory::desc({m, n}, DataType::f32, Tag::ab), engine(), c);
    memory pad(memory::desc({static_cast<memory::dim>(p.scratchBytes)}, DataType::u8, Tag::a), engine(), scratch.data());
    p.matmul.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst},
                              {DNNL_ARG_SCRATCHPAD, pad}});
    stream.wait();
}

}  // namespace whisper

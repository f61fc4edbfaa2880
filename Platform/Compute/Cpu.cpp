#include "Platform/Compute/Cpu.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace compute {

namespace {

CpuFeatures detect() {
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    f.avx512dq = __builtin_cpu_supports("avx512dq");
    f.avx512bf16 = __builtin_cpu_supports("avx512bf16");
    f.avx512vnni = __builtin_cpu_supports("avx512vnni");
    f.avxVnni = __builtin_cpu_supports("avxvnni");
    return f;
}

CpuCap readCap() {
    const char* text = std::getenv("MURMLY_CPU");
    if (text == nullptr) return CpuCap::native;
    if (const auto cap = Cpu::parseCap(text)) return *cap;
    std::fprintf(stderr, "MURMLY_CPU=%s is not one of avx2, avx512, native: using the processor's own features\n",
                 text);
    return CpuCap::native;
}

}  // namespace

std::optional<CpuCap> Cpu::parseCap(std::string_view text) {
    if (text.empty() || text == "native") return CpuCap::native;
    if (text == "avx2") return CpuCap::avx2;
    if (text == "avx512") return CpuCap::avx512;
    return std::nullopt;
}

CpuFeatures Cpu::capped(CpuFeatures f, CpuCap cap) {
    if (cap == CpuCap::avx2) {
        f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = f.avx512bf16 = f.avx512vnni = f.avxVnni = false;
    }
    return f;
}

const CpuFeatures& Cpu::processor() {
    static const CpuFeatures value = detect();
    return value;
}

CpuCap Cpu::cap() {
    static const CpuCap value = readCap();
    return value;
}

const CpuFeatures& Cpu::features() {
    static const CpuFeatures value = [] {
        capOneDnn();
        return capped(processor(), cap());
    }();
    return value;
}

void Cpu::capOneDnn() {
    static const bool done = [] {
        if (cap() == CpuCap::native) return true;
        try {
            dnnl::set_max_cpu_isa(cap() == CpuCap::avx2 ? dnnl::cpu_isa::avx2 : dnnl::cpu_isa::avx512_core_bf16);
        } catch (const dnnl::error& e) {
            // Only possible once oneDNN has chosen its kernels, which every path here prevents.
            std::fprintf(stderr, "MURMLY_CPU: oneDNN could not be capped: %s\n", e.what());
        }
        return true;
    }();
    (void)done;
}

PrecisionSwitch Cpu::precisionSwitchFor(const char* fp32, const char* reducedEveryModel) {
    if (fp32 != nullptr && std::string(fp32) == "1") return PrecisionSwitch::fp32;
    if (reducedEveryModel != nullptr && std::string(reducedEveryModel) == "1") return PrecisionSwitch::everyModel;
    return PrecisionSwitch::rule;
}

PrecisionSwitch Cpu::precisionSwitch() {
    static const PrecisionSwitch value =
        precisionSwitchFor(std::getenv("MURMLY_COMPUTE_FP32"), std::getenv("MURMLY_COMPUTE_REDUCED_EVERY_MODEL"));
    return value;
}

}  // namespace compute

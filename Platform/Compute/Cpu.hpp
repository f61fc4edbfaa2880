#pragma once

#include <optional>
#include <string_view>

namespace compute {

// The processor features our kernels dispatch on.
struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512bf16 = false;
    bool avx512vnni = false;
    bool avxVnni = false;  // the VEX-coded int8 dot products (AVX-VNNI) on 256-bit registers

    // AVX2 with FMA and half-float conversion: the floor of every vector path.
    bool avx2Fma() const { return avx2 && fma && f16c; }
    // AVX-512 foundation with the byte/word, vector-length and doubleword/quadword extensions.
    bool avx512Core() const { return avx2Fma() && avx512f && avx512bw && avx512vl && avx512dq; }
    bool avx512Bf16() const { return avx512Core() && avx512bf16; }
    bool avx512Vnni() const { return avx512Core() && avx512vnni; }
};

// The highest instruction set every dispatcher may choose (environment MURMLY_CPU):
//   avx2    no AVX-512 instruction runs, as on a processor without it, nor AVX-VNNI (as oneDNN's
//           cap of the same name): the plain AVX2 of the processors most desktops have. BF16
//           products are then off, since the BF16 units are AVX-512 ones: products of prepared
//           weights run in int8 where the precision rule allows reduced precision;
//   avx512  AVX-512 with its BF16 and VNNI extensions, nothing newer (oneDNN stops short of AMX);
//   native  whatever the processor has (unset or empty means this).
// An unknown value is reported once on standard error and treated as native.
enum class CpuCap { avx2, avx512, native };

// The precision switch: MURMLY_COMPUTE_FP32=1 holds every model to fp32; otherwise
// MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 puts every model on reduced precision where the units are
// (for measuring, and for the tests of the reduced kernels on small programs); any other value,
// or none, follows the precision rule, as a switch does.
enum class PrecisionSwitch { rule, everyModel, fp32 };

// Where the process learns what the processor can do: the features are read once, the cap applied
// to them once, and oneDNN held to the same cap before its first use. Every kernel that chooses a
// path by processor features asks here, so that one setting holds for all of them.
class Cpu {
public:
    // The features dispatchers may use: the processor's, under the cap.
    static const CpuFeatures& features();
    // What the processor itself reports, before the cap.
    static const CpuFeatures& processor();
    static CpuCap cap();
    static PrecisionSwitch precisionSwitch();
    // The switch for the values of MURMLY_COMPUTE_FP32 and MURMLY_COMPUTE_REDUCED_EVERY_MODEL
    // (null where unset).
    static PrecisionSwitch precisionSwitchFor(const char* fp32, const char* reducedEveryModel);

    // Holds oneDNN to the cap; called before any oneDNN object is made (features() does it).
    static void capOneDnn();

    static std::optional<CpuCap> parseCap(std::string_view text);
    static CpuFeatures capped(CpuFeatures features, CpuCap cap);
};

}  // namespace compute

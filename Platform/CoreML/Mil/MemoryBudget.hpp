#pragma once

#include <cstdint>
#include <string>

namespace coreml::mil {

/// The memory the interpreter may take for tensors: the machine's physical memory. Sizes a model
/// declares (states, constants, tensor types) and sizes an operation is about to allocate are
/// checked against it first, so a small hostile file cannot make the process allocate until the
/// kernel kills it.
class MemoryBudget {
public:
    static std::uint64_t machineBytes();
    /// Throws std::length_error "<what> needs N GB, more than the M GB of memory of this machine"
    /// when `bytes` exceeds the budget.
    static void check(std::uint64_t bytes, const std::string& what);
    /// `elements` 4-byte elements, checked like `check`.
    static void checkElements(std::int64_t elements, const std::string& what);
    /// "1.5 GB": sizes in errors.
    static std::string gigabytes(std::uint64_t bytes);
};

}  // namespace coreml::mil

#pragma once

#include <string>
#include <vector>

namespace benchsupport {

/// Side by side in one run: unless argv names a variant, runs this benchmark again once per
/// product path (fp32, and BF16 where the processor has it, else int8 with AVX2) and thread
/// count (8 and 2), each in a child process of its own so that peak memory is that variant's
/// alone, prints a header before each, and returns the exit status for main to return (`runs`
/// is then true).
///
/// In a child (`--variant fp32|bf16|int8|bf16-every THREADS` first in argv, removed from it):
/// sets the product path (MURMLY_COMPUTE_FP32=1: held to fp32; the default, BF16 or int8 where the
/// precision rule allows it; MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1: reduced precision for every
/// model) and confines the process to
/// THREADS processors, which the process-wide pool then has as its size; `runs` is false and
/// main measures.
///
/// `--help` anywhere in argv prints `usage` and the variant option (usageWithVariants) once, and
/// returns 0 with `runs` true: no child starts.
int computeVariants(int& argc, char** argv, bool& runs, const std::string& usage);

/// A benchmark's own usage lines followed by the variant option every such benchmark takes.
std::string usageWithVariants(const std::string& usage);

/// In a child: runs this benchmark once more, in the same variant, with `arguments`, in a process
/// of its own, and waits for it; 0 when it succeeded.
int runInThisVariant(const std::vector<std::string>& arguments);

}  // namespace benchsupport

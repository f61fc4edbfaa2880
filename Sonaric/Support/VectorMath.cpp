#include "Sonaric/Support/VectorMath.hpp"

#include "Platform/Compute/RowKernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonaric {

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.size());
    compute::rows::l2Normalize(vector.data(), out.data(), static_cast<std::int64_t>(vector.size()), l2NormFloor,
                               compute::rows::NormGuard::leastNorm);
    return out;
}

float logSumExp(std::span<const float> vector) {
    return compute::rows::logSumExp(vector.data(), static_cast<std::int64_t>(vector.size()));
}

std::vector<float> matrixVectorProduct(const std::vector<std::vector<float>>& rows, std::span<const float> vector) {
    if (rows.empty()) return {};
    const size_t n = rows[0].size();
    if (vector.size() != n) throw std::invalid_argument("matrixVectorProduct: vector length differs from the rows");
    for (const auto& row : rows) {
        if (row.size() != n) throw std::invalid_argument("matrixVectorProduct: rows of different lengths");
    }
    std::vector<float> result(rows.size(), 0.0f);
    if (n == 0) return result;
    if (rows.size() > INT_MAX || n > INT_MAX || rows.size() * n > INT_MAX) {
        throw std::invalid_argument("matrixVectorProduct: matrix too large");
    }
    std::vector<float> flat;
    flat.reserve(rows.size() * n);
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    const int m = static_cast<int>(rows.size());
    const int columns = static_cast<int>(n);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, columns, 1.0f, flat.data(), columns, vector.data(), 1, 0.0f,
                result.data(), 1);
    return result;
}

}  // namespace sonaric

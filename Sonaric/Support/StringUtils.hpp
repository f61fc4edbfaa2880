#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

/// Levenshtein edit distance: the least number of single-element insertions, deletions and
/// substitutions that turn one sequence into another.
namespace StringUtils {

/// Over user-perceived characters (grapheme clusters), canonically equivalent ones being equal.
int levenshteinDistance(std::string_view a, std::string_view b);

/// Over words or characters given as texts, compared by canonical equivalence.
int levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b);

/// Over any elements with ==, compared by the element type's equality.
template <typename T, typename Equal = std::equal_to<>>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b, Equal equal = {}) {
    const int m = static_cast<int>(a.size());
    const int n = static_cast<int>(b.size());
    if (m == 0) {
        return n;
    }
    if (n == 0) {
        return m;
    }
    // Two rows of the distance table: row i only needs row i - 1.
    std::vector<int> previous(static_cast<std::size_t>(n) + 1);
    std::vector<int> current(static_cast<std::size_t>(n) + 1);
    for (int j = 0; j <= n; ++j) {
        previous[j] = j;
    }
    for (int i = 1; i <= m; ++i) {
        current[0] = i;
        for (int j = 1; j <= n; ++j) {
            const int cost = equal(a[i - 1], b[j - 1]) ? 0 : 1;
            current[j] = std::min(previous[j - 1] + cost, std::min(current[j - 1] + 1, previous[j] + 1));
        }
        std::swap(previous, current);
    }
    return previous[n];
}

/// A 32-bit float as the shortest text that reads back to it, with at least one digit after the
/// point for whole numbers: 1.5, 4.0, 0.05, inf, -inf, nan.
std::string decimalText(float value);
/// The same for a double: 0.6 prints "0.6", 2 prints "2.0".
std::string decimalText(double value);

}  // namespace StringUtils

}  // namespace sonaric

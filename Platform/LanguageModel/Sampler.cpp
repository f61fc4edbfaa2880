#include "Platform/LanguageModel/Sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace languagemodel {

Sampler::Sampler(float temperature, float topP, std::uint64_t seed)
    : temperature_(temperature), topP_(topP), random_(seed) {}

std::int32_t Sampler::sample(const std::vector<float>& logits) {
    const auto n = logits.size();
    if (n == 0) return 0;
    auto argmax = [&] {
        return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    if (!(temperature_ > 0.0f)) return argmax();

    std::vector<double> probabilities(n);
    const double best = *std::max_element(logits.begin(), logits.end());
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = std::isfinite(logits[i]) ? std::exp((logits[i] - best) / temperature_) : 0.0;
        probabilities[i] = p;
        total += p;
    }
    if (!(total > 0.0) || !std::isfinite(total)) return argmax();
    for (auto& p : probabilities) p /= total;

    if (topP_ > 0.0f && topP_ < 1.0f) {
        // Seen from the least likely token upwards, a token is kept when the running total
        // including it exceeds 1 - topP; seen from the top, when the tokens above it hold less than
        // topP. Only that head needs ordering: widen it until it holds topP.
        std::vector<std::int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        auto higher = [&](std::int32_t a, std::int32_t b) { return probabilities[a] > probabilities[b]; };
        std::size_t head = std::min<std::size_t>(n, 64);
        for (;;) {
            std::partial_sort(order.begin(), order.begin() + head, order.end(), higher);
            double mass = 0.0;
            for (std::size_t k = 0; k < head; ++k) mass += probabilities[order[k]];
            if (mass >= topP_ || head == n) break;
            head = std::min(n, head * 4);
        }
        double above = 0.0, kept = 0.0;
        std::size_t count = 0;
        while (count < head && (count == 0 || above < topP_)) {
            above += probabilities[order[count]];
            ++count;
        }
        for (std::size_t k = 0; k < count; ++k) kept += probabilities[order[k]];
        double target = std::uniform_real_distribution<double>(0.0, kept)(random_);
        for (std::size_t k = 0; k < count; ++k) {
            target -= probabilities[order[k]];
            if (target < 0.0) return order[k];
        }
        return order[count - 1];
    }
    std::discrete_distribution<std::int32_t> distribution(probabilities.begin(), probabilities.end());
    return distribution(random_);
}

}  // namespace languagemodel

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
        // Keep the tokens that, summed from the least likely upwards, lie above 1 - topP.
        std::vector<std::int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return probabilities[a] < probabilities[b]; });
        double cumulative = 0.0;
        const double threshold = 1.0 - topP_;
        bool keptAny = false;
        for (std::size_t k = 0; k < n; ++k) {
            cumulative += probabilities[order[k]];
            if (cumulative > threshold) keptAny = true;
            else probabilities[order[k]] = 0.0;
        }
        if (!keptAny) probabilities[order.back()] = 1.0;
    }
    std::discrete_distribution<std::int32_t> distribution(probabilities.begin(), probabilities.end());
    return distribution(random_);
}

}  // namespace languagemodel

#include "Sonaric/OfflineDiarizer/VBxClustering.hpp"

#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/OfflineDiarizer/KMeansClustering.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace sonaric {

namespace {

constexpr double log2Pi = 1.8378770664093453;

VBxOutput emptyOutput() { return {}; }

std::string histogramText(const std::map<int64_t, int64_t>& histogram) {
    std::ostringstream text;
    text << '[';
    bool first = true;
    for (const auto& [label, count] : histogram) {
        if (!first) text << ", ";
        first = false;
        text << label << ": " << count;
    }
    text << ']';
    return text.str();
}

// exp(q - max) normalised in place; a sum that is not positive and finite gives 1/K.
void softmaxRow(double* row, int64_t k) {
    double maximum = row[0];
    for (int64_t j = 1; j < k; ++j) maximum = std::max(maximum, row[j]);
    double sum = 0;
    for (int64_t j = 0; j < k; ++j) {
        row[j] = std::exp(row[j] - maximum);
        sum += row[j];
    }
    if (sum > 0 && std::isfinite(sum)) {
        for (int64_t j = 0; j < k; ++j) row[j] /= sum;
    } else {
        for (int64_t j = 0; j < k; ++j) row[j] = 1.0 / static_cast<double>(k);
    }
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)), psi_(std::move(psi)), logger_("OfflineVBx") {}

VBxClustering::IterationResult VBxClustering::runIterations(const std::vector<double>& features, int64_t frameCount,
                                                            int64_t dimension, const std::vector<double>& psi,
                                                            std::vector<double> initialGamma, int64_t speakerCount,
                                                            int64_t maxIterations, double tolerance, double fa,
                                                            double fb, double initSmoothing) {
    if (frameCount < 0 || frameCount > INT_MAX) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount < 1 || speakerCount > INT_MAX) {
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    }
    if (dimension < 1 || dimension > INT_MAX) {
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    }
    if (speakerCount * dimension > INT_MAX) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    const int n = static_cast<int>(frameCount), d = static_cast<int>(dimension), k = static_cast<int>(speakerCount);
    const double uniform = 1.0 / k;
    std::vector<double>& gamma = initialGamma;

    if (initSmoothing >= 0 && n > 0) {
        for (int t = 0; t < n; ++t) {
            double* row = gamma.data() + static_cast<size_t>(t) * k;
            for (int j = 0; j < k; ++j) row[j] *= initSmoothing;
            softmaxRow(row, k);
        }
    }
    for (int t = 0; t < n; ++t) {
        double* row = gamma.data() + static_cast<size_t>(t) * k;
        double sum = 0;
        for (int j = 0; j < k; ++j) sum += row[j];
        if (sum > 0 && std::isfinite(sum)) {
            for (int j = 0; j < k; ++j) row[j] /= sum;
        } else {
            for (int j = 0; j < k; ++j) row[j] = uniform;
        }
    }
    std::vector<double> pi(k, uniform);

    std::vector<double> phi(d), rho(static_cast<size_t>(n) * d), g(n);
    for (int j = 0; j < d; ++j) phi[j] = psi[j] > 1e-12 || std::isnan(psi[j]) ? psi[j] : 1e-12;
    for (int t = 0; t < n; ++t) {
        double squares = 0;
        for (int j = 0; j < d; ++j) {
            const double x = features[static_cast<size_t>(t) * d + j];
            rho[static_cast<size_t>(t) * d + j] = x * std::sqrt(phi[j]);
            squares += x * x;
        }
        g[t] = -0.5 * (squares + d * log2Pi);
    }

    std::vector<double> counts(k), invL(static_cast<size_t>(k) * d), stats(static_cast<size_t>(k) * d),
        alpha(static_cast<size_t>(k) * d), m(k), logP(static_cast<size_t>(n) * k), ones(n, 1.0), lpi(k);
    std::vector<double> elbos;
    elbos.reserve(static_cast<size_t>(std::max<int64_t>(maxIterations, 1)));
    const double ratio = fa / fb;
    double previousElbo = 0;
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        cblas_dgemv(CblasRowMajor, CblasTrans, n, k, 1.0, gamma.data(), k, ones.data(), 1, 0.0, counts.data(), 1);
        for (int s = 0; s < k; ++s) {
            for (int j = 0; j < d; ++j) {
                const double denominator = 1 + ratio * counts[s] * phi[j];
                invL[static_cast<size_t>(s) * d + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, k, d, n, 1.0, gamma.data(), k, rho.data(), d, 0.0,
                    stats.data(), d);
        for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = ratio * invL[i] * stats[i];
        for (int s = 0; s < k; ++s) {
            double sum = 0;
            for (int j = 0; j < d; ++j) {
                const double a = alpha[static_cast<size_t>(s) * d + j];
                sum += (invL[static_cast<size_t>(s) * d + j] + a * a) * phi[j];
            }
            m[s] = sum;
        }
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, k, d, 1.0, rho.data(), d, alpha.data(), d, 0.0,
                    logP.data(), k);
        for (int t = 0; t < n; ++t) {
            for (int s = 0; s < k; ++s) {
                double& value = logP[static_cast<size_t>(t) * k + s];
                value = fa * (value - 0.5 * m[s] + g[t]);
            }
        }
        for (int s = 0; s < k; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));

        double logLikelihood = 0;
        for (int t = 0; t < n; ++t) {
            double* row = gamma.data() + static_cast<size_t>(t) * k;
            const double* lp = logP.data() + static_cast<size_t>(t) * k;
            double maximum = lp[0] + lpi[0];
            for (int s = 1; s < k; ++s) maximum = std::max(maximum, lp[s] + lpi[s]);
            double sum = 0;
            for (int s = 0; s < k; ++s) {
                row[s] = std::exp(lp[s] + lpi[s] - maximum);
                sum += row[s];
            }
            if (sum > 0 && std::isfinite(sum)) {
                for (int s = 0; s < k; ++s) row[s] /= sum;
                logLikelihood += maximum + std::log(sum);
            } else {
                for (int s = 0; s < k; ++s) row[s] = uniform;
                logLikelihood += maximum;
            }
        }
        cblas_dgemv(CblasRowMajor, CblasTrans, n, k, 1.0, gamma.data(), k, ones.data(), 1, 0.0, pi.data(), 1);
        double total = 0;
        for (double p : pi) total += p;
        if (total > 0 && std::isfinite(total)) {
            for (double& p : pi) p /= total;
        } else {
            std::fill(pi.begin(), pi.end(), uniform);
        }
        double logInvL = 0, sumInvL = 0, sumAlpha = 0;
        for (size_t i = 0; i < invL.size(); ++i) {
            logInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlpha += alpha[i] * alpha[i];
        }
        const double elbo = logLikelihood + (fb / 2) * (logInvL - sumInvL - sumAlpha + static_cast<double>(k) * d);
        elbos.push_back(elbo);
        if (iteration > 0 && std::abs(elbo - previousElbo) < tolerance) break;
        previousElbo = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<int64_t>& warmStartLabels) const {
    const size_t n = features.size();
    if (n == 0) return emptyOutput();
    const size_t d = features[0].size();
    if (d == 0) {
        logger_.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    std::vector<double> psi = psi_;
    if (psi.size() != d) {
        logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                        std::to_string(d) + "); falling back to identity");
        psi.assign(d, 1.0);
    }
    std::map<int64_t, int64_t> histogram;
    for (int64_t label : warmStartLabels) ++histogram[label];
    const auto k = static_cast<int64_t>(std::max<size_t>(histogram.size(), 1));
    logger_.debug("VBx warm start clusters: " + std::to_string(k) + " histogram: " + histogramText(histogram));

    std::vector<double> flat(n * d);
    for (size_t t = 0; t < n; ++t) {
        // Rows shorter than the first are padded with zeros rather than read past their end.
        std::copy_n(features[t].begin(), std::min(d, features[t].size()), flat.begin() + static_cast<std::ptrdiff_t>(t * d));
    }
    std::vector<double> gamma(n * static_cast<size_t>(k), 0.0);
    if (warmStartLabels.empty()) {
        std::fill(gamma.begin(), gamma.end(), 1.0 / static_cast<double>(k));
    } else {
        for (size_t j = 0; j < warmStartLabels.size() && j < n; ++j) {
            const int64_t column = std::clamp<int64_t>(warmStartLabels[j], 0, k - 1);
            gamma[j * static_cast<size_t>(k) + static_cast<size_t>(column)] = 1.0;
        }
    }

    IterationResult result;
    try {
        result = runIterations(flat, static_cast<int64_t>(n), static_cast<int64_t>(d), psi, gamma, k,
                               config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                               config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        result = {gamma, std::vector<double>(static_cast<size_t>(k), 1.0 / static_cast<double>(k)), {}};
    }

    VBxOutput output;
    output.gamma.resize(n);
    std::vector<int64_t> hard(n, 0);
    for (size_t t = 0; t < n; ++t) {
        const auto begin = result.gamma.begin() + static_cast<std::ptrdiff_t>(t * static_cast<size_t>(k));
        output.gamma[t].assign(begin, begin + k);
        int64_t best = 0;
        for (int64_t s = 1; s < k; ++s) {
            if (output.gamma[t][static_cast<size_t>(s)] > output.gamma[t][static_cast<size_t>(best)]) best = s;
        }
        hard[t] = best;
    }
    if (result.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights – min: " + StringUtils::decimalText(*low) +
                      ", max: " + StringUtils::decimalText(*high) + ", count: " + std::to_string(result.pi.size()));
    }
    output.pi = std::move(result.pi);
    output.hardClusters = {std::move(hard)};
    output.numClusters = k;
    output.elbos = std::move(result.elbos);
    return output;
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<std::vector<double>>& embeddings,
                                 const std::vector<int64_t>& warmStartLabels,
                                 const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = cluster(features, warmStartLabels);
    const int64_t k = output.numClusters;
    if (!constraints || (constraints->minSpeakers <= k && k <= constraints->maxSpeakers)) return output;
    const int64_t target = k < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger_.info("Speaker count " + std::to_string(k) + " outside bounds [" + std::to_string(constraints->minSpeakers) +
                 ", " + std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(target));
    auto kmeans = KMeansClustering::cluster(embeddings, target, 100);
    output.hardClusters = {std::move(kmeans.labels)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = k;
    return output;
}

}  // namespace sonaric

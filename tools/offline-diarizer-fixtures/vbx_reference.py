#!/usr/bin/python3
"""Writes tests/fixtures/offline-diarizer/vbx-reference.json: a fixed small input of PLDA
features, psi and warm-start labels, and the responsibilities, speaker priors and ELBO values of
VBx (diagonal across-class covariance, identity within-class covariance, no transitions) computed
here with numpy. Run with /usr/bin/python3 from the repository root."""
import json
import pathlib

import numpy as np

FA, FB, MAX_ITERATIONS, TOLERANCE, SMOOTHING = 0.07, 0.8, 20, 1e-4, 7.0


def vbx(x, psi, labels, k):
    n, d = x.shape
    gamma = np.zeros((n, k))
    gamma[np.arange(len(labels)), np.clip(labels, 0, k - 1)] = 1.0
    gamma = np.exp(SMOOTHING * gamma - (SMOOTHING * gamma).max(axis=1, keepdims=True))
    gamma /= gamma.sum(axis=1, keepdims=True)
    pi = np.full(k, 1.0 / k)
    phi = np.maximum(psi, 1e-12)
    rho = x * np.sqrt(phi)
    g = -0.5 * (np.sum(x ** 2, axis=1) + d * np.log(2 * np.pi))
    elbos = []
    for i in range(MAX_ITERATIONS):
        counts = gamma.sum(axis=0)
        inv_l = 1.0 / (1 + FA / FB * counts[:, None] * phi[None, :])
        alpha = FA / FB * inv_l * (gamma.T @ rho)
        m = np.sum((inv_l + alpha ** 2) * phi[None, :], axis=1)
        log_p = FA * (rho @ alpha.T - 0.5 * m[None, :] + g[:, None])
        a = log_p + np.log(np.maximum(pi, 1e-8))[None, :]
        top = a.max(axis=1, keepdims=True)
        e = np.exp(a - top)
        s = e.sum(axis=1, keepdims=True)
        gamma = e / s
        log_likelihood = np.sum(top[:, 0] + np.log(s[:, 0]))
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = log_likelihood + FB / 2 * (np.sum(np.log(inv_l)) - np.sum(inv_l) - np.sum(alpha ** 2) + k * d)
        elbos.append(float(elbo))
        if i > 0 and abs(elbo - elbos[-2]) < TOLERANCE:
            break
    return gamma, pi, elbos


def main():
    rng = np.random.default_rng(7)
    centres = rng.normal(scale=3.0, size=(3, 6))
    truth = np.array([0, 0, 1, 1, 2, 2, 0, 1, 2, 0, 1, 2])
    x = centres[truth] + rng.normal(scale=0.7, size=(len(truth), 6))
    psi = rng.uniform(0.5, 4.0, size=6)
    # The warm start merges two of the three speakers, so VBx has something to refine.
    labels = np.array([0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 2])
    gamma, pi, elbos = vbx(x, psi, labels, 3)

    out = pathlib.Path("tests/fixtures/offline-diarizer/vbx-reference.json")
    out.write_text(json.dumps({
        "features": x.tolist(), "psi": psi.tolist(), "labels": labels.tolist(),
        "Fa": FA, "Fb": FB, "maxIterations": MAX_ITERATIONS, "tolerance": TOLERANCE,
        "gamma": gamma.tolist(), "pi": pi.tolist(), "elbos": elbos,
    }, indent=1) + "\n")
    print(f"wrote {out}: {len(elbos)} iterations, pi={pi}")


if __name__ == "__main__":
    main()

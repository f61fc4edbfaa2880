#!/usr/bin/python3
"""Writes the offline diarizer's small fixture models into tests/fixtures/offline-diarizer/:
PldaRho.mlmodelc (input "embeddings" [batch, 256] fp32 with a flexible batch of 1 to 32, output
"rho" [batch, 128]: a fixed random affine projection standing in for the PLDA transform),
plda-parameters.json (tensors.psi.data_base64: 128 little-endian float32 values) and
plda-reference.json (numpy outputs of the projection for 33 embeddings sin(0.37 i + 0.11 j)).
Run with /usr/bin/python3 from the repository root."""
import base64
import json
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
import mlprogram  # noqa: E402
from mlprogram import Program, ttype  # noqa: E402

OUT = os.path.join(ROOT, "tests", "fixtures", "offline-diarizer")
EMBEDDING, RHO, MAX_BATCH = 256, 128, 32


def flexible_batch(name, rest):
    shape = ", ".join(str(d) for d in [1] + rest)
    ranges = ", ".join(["[1, %d]" % MAX_BATCH] + ["[%d, %d]" % (d, d) for d in rest])
    return (" [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
            "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"%s\", [%s]}}), "
            "(\"RangeDims\", {{\"%s\", [%s]}})))]" % (name, shape, name, ranges))


def plda_model(rng):
    weight = (rng.normal(size=(RHO, EMBEDDING)) / np.sqrt(EMBEDDING)).astype(np.float32)
    bias = rng.normal(scale=0.1, size=RHO).astype(np.float32)
    p = Program()
    w = p.weight("plda_w", weight)
    b = p.weight("plda_b", bias)
    p.op(ttype("fp32", [None, RHO]), "rho", "linear", x="embeddings", weight=w, bias=b)
    params = [f"{ttype('fp32', [None, EMBEDDING])} embeddings"]
    text = p.text(params, ["rho"], attrs=flexible_batch("embeddings", [EMBEDDING]))
    mlprogram.write_model_folder(os.path.join(OUT, "PldaRho.mlmodelc"), text, p.weights)
    return weight, bias


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(1214)
    weight, bias = plda_model(rng)
    psi = rng.uniform(0.5, 8.0, size=RHO).astype("<f4")
    with open(os.path.join(OUT, "plda-parameters.json"), "w") as f:
        json.dump({"tensors": {"psi": {"dtype": "float32", "shape": [RHO],
                                       "data_base64": base64.b64encode(psi.tobytes()).decode()}}}, f)
    # Embeddings the test can rebuild: sin(0.37 i + 0.11 j) for row i, column j.
    i, j = np.meshgrid(np.arange(33), np.arange(EMBEDDING), indexing="ij")
    embeddings = np.sin(0.37 * i + 0.11 * j).astype(np.float32)
    rho = embeddings.astype(np.float64) @ weight.T.astype(np.float64) + bias
    with open(os.path.join(OUT, "plda-reference.json"), "w") as f:
        json.dump({"psi": [float(v) for v in psi],
                   "rho": [[round(float(v), 6) for v in row] for row in rho]}, f, separators=(",", ":"))
    print("wrote", OUT)


if __name__ == "__main__":
    main()

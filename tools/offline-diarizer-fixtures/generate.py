#!/usr/bin/python3
"""Writes the offline diarizer's small fixture models into tests/fixtures/offline-diarizer/:
PldaRho.mlmodelc (input "embeddings" [batch, 256] fp32 with a flexible batch of 1 to 32, output
"rho" [batch, 128]: a fixed random affine projection standing in for the PLDA transform),
plda-parameters.json (tensors.psi.data_base64: 128 little-endian float32 values) and
Segmentation.mlmodelc ("audio" [batch, 1, 160000] to "segments" [batch, 589, 7] log-probabilities,
flexible batch), segmentation-reference.json (numpy decoding of 33 windows of a test tone),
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


WINDOW, FRAMES, CLASSES, KERNEL, STRIDE = 160000, 589, 7, 1240, 270


def segmentation_model(rng):
    """Audio [batch, 1, 160000] to powerset log-probabilities "segments" [batch, 589, 7]: one
    strided convolution (589 frames) and a log-softmax over the classes."""
    weight = (rng.normal(size=(CLASSES, 1, KERNEL)) / np.sqrt(KERNEL) * 4).astype(np.float32)
    p = Program()
    w = p.weight("seg_w", weight)
    p.op(ttype("fp32", [None, CLASSES, FRAMES]), "seg_c", "conv", x="audio", weight=w, strides=p.ints([STRIDE]),
         pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "seg_t", "transpose", x="seg_c", perm=p.ints([0, 2, 1]))
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "seg_p", "softmax", x="seg_t", axis=p.int_(-1))
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "segments", "log", x="seg_p", epsilon=p.float_(1e-30))
    params = [f"{ttype('fp32', [None, 1, WINDOW])} audio"]
    text = p.text(params, ["segments"], attrs=flexible_batch("audio", [1, WINDOW]))
    mlprogram.write_model_folder(os.path.join(OUT, "Segmentation.mlmodelc"), text, p.weights)
    return weight


def test_audio(count):
    """What the segmentation test feeds: a tone whose loudness swells, rebuilt there by formula."""
    t = np.arange(count, dtype=np.float64)
    return (0.5 * np.sin(2 * np.pi * 220 * t / 16000) * (1 + 0.5 * np.sin(2 * np.pi * t / 50000))).astype(np.float32)


def segmentation_reference(weight):
    total = 33 * 32000 - 5000  # 33 windows: one batch of 32 and a remainder of 1; the last ones run past the end
    audio = test_audio(total)
    offsets = list(range(0, total, 32000))
    chunks = []
    for o in offsets:
        x = np.zeros(WINDOW, np.float64)
        part = audio[o:o + WINDOW]
        x[:len(part)] = part
        frames = np.stack([x[f * STRIDE:f * STRIDE + KERNEL] for f in range(FRAMES)])  # [589, 1240]
        logits = frames @ weight[:, 0, :].T.astype(np.float64)                      # [589, 7]
        logp = logits - logits.max(axis=1, keepdims=True)
        logp = logp - np.log(np.exp(logp).sum(axis=1, keepdims=True))
        p = np.exp(logp)
        members = np.array([[0, 1, 0, 0, 1, 1, 0], [0, 0, 1, 0, 1, 0, 1], [0, 0, 0, 1, 0, 1, 1]], np.float64)
        weights = np.clip(p @ members.T, 0, 1)
        chunks.append({"weightSums": [round(float(v), 4) for v in weights.sum(axis=0)],
                       "frame100": [round(float(v), 6) for v in logp[100]]})
    return {"totalSamples": total, "offsets": [o / 16000 for o in offsets], "chunks": chunks}


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(1214)
    weight, bias = plda_model(rng)
    seg_weight = segmentation_model(rng)
    with open(os.path.join(OUT, "segmentation-reference.json"), "w") as f:
        json.dump(segmentation_reference(seg_weight), f, separators=(",", ":"))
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

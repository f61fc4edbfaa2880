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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


SPEAKER_TONES = (300.0, 900.0, 2000.0)  # the synthetic speakers of the fixture recording
BANDS = np.geomspace(100.0, 4000.0, 80)
FBANK_KERNEL, FBANK_HOP, FBANK_FRAMES = 400, 160, 998
POOL = 31  # coarse time grid on which the embedding model pools its mask


def quadrature(freqs, length):
    """Hann-windowed cosine and sine kernels per frequency: their squared responses sum to the
    tone's energy in that band whatever the phase. [2 * len(freqs), 1, length]."""
    t = np.arange(length) / 16000.0
    window = np.hanning(length)
    rows = []
    for f in freqs:
        rows.append(window * np.cos(2 * np.pi * f * t))
        rows.append(window * np.sin(2 * np.pi * f * t))
    return (np.stack(rows)[:, None, :] * 2.0 / length).astype(np.float32)


def pair_sum(count):
    """1x1 convolution weights adding the cosine and sine energies of each band: [count, 2 count, 1]."""
    w = np.zeros((count, 2 * count, 1), np.float32)
    for i in range(count):
        w[i, 2 * i, 0] = w[i, 2 * i + 1, 0] = 1.0
    return w


MEMBERS = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]], np.float32)
GAIN, LOG_THRESHOLD = 4.0, np.log(0.002)


def segmentation_model(rng):
    """Audio [batch, 1, 160000] to powerset log-probabilities "segments" [batch, 589, 7]: the
    energy of each speaker's tone per frame (quadrature filters), its logarithm, and class scores
    that add GAIN x (log energy - threshold) over the class's speakers, then a log-softmax.
    rng is unused: the weights are designed, not drawn."""
    kernel = quadrature(SPEAKER_TONES, KERNEL)
    p = Program()
    p.op(ttype("fp32", [None, 6, FRAMES]), "seg_c", "conv", x="audio", weight=p.weight("seg_w", kernel),
         strides=p.ints([STRIDE]), pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(ttype("fp32", [None, 6, FRAMES]), "seg_sq", "square", x="seg_c")
    p.op(ttype("fp32", [None, 3, FRAMES]), "seg_e", "conv", x="seg_sq", weight=p.weight("seg_pair", pair_sum(3)),
         strides=p.ints([1]), pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(ttype("fp32", [None, 3, FRAMES]), "seg_log", "log", x="seg_e", epsilon=p.float_(1e-6))
    p.op(ttype("fp32", [None, FRAMES, 3]), "seg_t", "transpose", x="seg_log", perm=p.ints([0, 2, 1]))
    weight = (MEMBERS * GAIN).astype(np.float32)
    bias = (-GAIN * LOG_THRESHOLD * MEMBERS.sum(axis=1)).astype(np.float32)
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "seg_logits", "linear", x="seg_t", weight=p.weight("seg_lw", weight),
         bias=p.weight("seg_lb", bias))
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "seg_p", "softmax", x="seg_logits", axis=p.int_(-1))
    p.op(ttype("fp32", [None, FRAMES, CLASSES]), "segments", "log", x="seg_p", epsilon=p.float_(1e-30))
    params = [f"{ttype('fp32', [None, 1, WINDOW])} audio"]
    text = p.text(params, ["segments"], attrs=flexible_batch("audio", [1, WINDOW]))
    mlprogram.write_model_folder(os.path.join(OUT, "Segmentation.mlmodelc"), text, p.weights)
    return kernel, weight, bias


def segmentation_numpy(x, kernel, weight, bias):
    frames = np.stack([x[f * STRIDE:f * STRIDE + KERNEL] for f in range(FRAMES)])  # [589, 1240]
    response = frames @ kernel[:, 0, :].T.astype(np.float64)                     # [589, 6]
    energy = response[:, 0::2] ** 2 + response[:, 1::2] ** 2
    logits = np.log(energy + 1e-6) @ weight.T.astype(np.float64) + bias
    return logits - logits.max(axis=1, keepdims=True) - np.log(
        np.exp(logits - logits.max(axis=1, keepdims=True)).sum(axis=1, keepdims=True))


def fbank_model():
    """Audio [batch, 1, 160000] to "fbank_features" [batch, 998, 80]: log energies of 80 bands
    (quadrature filters of 400 samples every 160)."""
    p = Program()
    p.op(ttype("fp32", [None, 160, FBANK_FRAMES]), "fb_c", "conv", x="audio",
         weight=p.weight("fb_w", quadrature(BANDS, FBANK_KERNEL)), strides=p.ints([FBANK_HOP]),
         pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(ttype("fp32", [None, 160, FBANK_FRAMES]), "fb_sq", "square", x="fb_c")
    p.op(ttype("fp32", [None, 80, FBANK_FRAMES]), "fb_e", "conv", x="fb_sq", weight=p.weight("fb_pair", pair_sum(80)),
         strides=p.ints([1]), pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(ttype("fp32", [None, 80, FBANK_FRAMES]), "fb_log", "log", x="fb_e", epsilon=p.float_(1e-6))
    p.op(ttype("fp32", [None, FBANK_FRAMES, 80]), "fbank_features", "transpose", x="fb_log", perm=p.ints([0, 2, 1]))
    params = [f"{ttype('fp32', [None, 1, WINDOW])} audio"]
    text = p.text(params, ["fbank_features"], attrs=flexible_batch("audio", [1, WINDOW]))
    mlprogram.write_model_folder(os.path.join(OUT, "FBank.mlmodelc"), text, p.weights)


def pooling(frames):
    """[frames, POOL]: averages consecutive frames onto the coarse grid."""
    m = np.zeros((frames, POOL), np.float32)
    for f in range(frames):
        m[f, min(POOL - 1, f * POOL // frames)] = 1.0
    return m / m.sum(axis=0, keepdims=True)


def embedding_model(rng):
    """"fbank_features" [batch, 998, 80] and "weights" [batch, 589] to "embedding" [batch, 256]:
    the mask-weighted mean of the band log energies on a coarse grid, centred across bands and
    projected by a fixed random matrix."""
    projection = (rng.normal(size=(256, 80)) / np.sqrt(80)).astype(np.float32)
    p = Program()
    p.op(ttype("fp32", [None, 80, FBANK_FRAMES]), "em_ft", "transpose", x="fbank_features", perm=p.ints([0, 2, 1]))
    p.op(ttype("fp32", [None, 80, POOL]), "em_fp", "matmul", x="em_ft", y=p.weight("em_p1", pooling(FBANK_FRAMES)),
         transpose_x=p.bool_(False), transpose_y=p.bool_(False))
    p.op(ttype("fp32", [None, POOL]), "em_wp", "matmul", x="weights", y=p.weight("em_p2", pooling(FRAMES)),
         transpose_x=p.bool_(False), transpose_y=p.bool_(False))
    p.op(ttype("fp32", [None, 1, POOL]), "em_we", "expand_dims", x="em_wp", axes=p.ints([1]))
    p.op(ttype("fp32", [None, 80, POOL]), "em_fw", "mul", x="em_fp", y="em_we")
    p.op(ttype("fp32", [None, 80]), "em_num", "reduce_sum", x="em_fw", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(ttype("fp32", [None, 1]), "em_den", "reduce_sum", x="em_we", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(ttype("fp32", [None, 1]), "em_den1", "add", x="em_den", y=p.float_(1e-6))
    p.op(ttype("fp32", [None, 80]), "em_mean", "real_div", x="em_num", y="em_den1")
    p.op(ttype("fp32", [None, 1]), "em_centre", "reduce_mean", x="em_mean", axes=p.ints([1]), keep_dims=p.bool_(True))
    p.op(ttype("fp32", [None, 80]), "em_c", "sub", x="em_mean", y="em_centre")
    p.op(ttype("fp32", [None, 256]), "embedding", "linear", x="em_c", weight=p.weight("em_w", projection))
    params = [f"{ttype('fp32', [None, FBANK_FRAMES, 80])} fbank_features", f"{ttype('fp32', [None, FRAMES])} weights"]
    attrs = (" [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
             "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"fbank_features\", [1, %d, 80]}, "
             "{\"weights\", [1, %d]}}), (\"RangeDims\", {{\"fbank_features\", [[1, %d], [%d, %d], [80, 80]]}, "
             "{\"weights\", [[1, %d], [%d, %d]]}})))]" % (FBANK_FRAMES, FRAMES, MAX_BATCH, FBANK_FRAMES, FBANK_FRAMES,
                                                              MAX_BATCH, FRAMES, FRAMES))
    text = p.text(params, ["embedding"], attrs=attrs)
    mlprogram.write_model_folder(os.path.join(OUT, "Embedding.mlmodelc"), text, p.weights)
    return projection


def test_audio(count):
    """What the segmentation test feeds: a tone whose loudness swells, rebuilt there by formula."""
    t = np.arange(count, dtype=np.float64)
    return (0.5 * np.sin(2 * np.pi * 300 * t / 16000) * (1 + 0.9 * np.sin(2 * np.pi * t / 50000))).astype(np.float32)


def segmentation_reference(model):
    total = 33 * 32000 - 5000  # 33 windows: one batch of 32 and a remainder of 1; the last ones run past the end
    audio = test_audio(total)
    offsets = list(range(0, total, 32000))
    chunks = []
    for o in offsets:
        x = np.zeros(WINDOW, np.float64)
        part = audio[o:o + WINDOW]
        x[:len(part)] = part
        logp = segmentation_numpy(x, *model)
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
    seg_model = segmentation_model(rng)
    with open(os.path.join(OUT, "segmentation-reference.json"), "w") as f:
        json.dump(segmentation_reference(seg_model), f, separators=(",", ":"))
    fbank_model()
    projection = embedding_model(rng)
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
    from pipeline_reference import write_pipeline_reference
    write_pipeline_reference(OUT, seg_model, projection, weight, bias, psi)
    print("wrote", OUT)


if __name__ == "__main__":
    main()

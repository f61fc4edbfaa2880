#!/usr/bin/python3
"""The whole offline diarization pipeline in NumPy/SciPy on the fixture recording, written by
generate.py as tests/fixtures/offline-diarizer/pipeline-reference.json: windows of 10 s every 2 s,
the fixture networks (segmentation, filterbank, embedding, PLDA projection) as NumPy formulas,
powerset decoding, one embedding per window and active local speaker (overlapping frames left
out when enough remain), centroid-linkage agglomeration of the unit-length embeddings
(scipy.cluster.hierarchy) cut at the cosine threshold, VBx on the PLDA features
(vbx_reference.vbx), centroids weighted by the responsibilities, nearest-centroid assignment,
and the timeline rebuilt on the frame grid (speaker count per frame from the summed weights, the
most active clusters, gaps merged, short turns dropped, overlaps cut). The same defaults as the
toolkit's community preset."""
import json
import os

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage

import generate as g
from vbx_reference import vbx

WINDOW, STEP, SECONDS = 160000, 32000, 10.0
THRESHOLD, MIN_SEGMENT, MIN_GAP, ACTIVE = 0.6, 1.0, 0.1, 0.001
POWERSET_MEMBERS = np.array([[0, 1, 0, 0, 1, 1, 0], [0, 0, 1, 0, 1, 0, 1], [0, 0, 0, 1, 0, 1, 1]], np.float64)
# The fixture recording of the end-to-end test: tones of the three speakers, 0.3 in amplitude.
TURNS = [(300.0, 0.0, 12.0), (900.0, 11.0, 24.0), (2000.0, 25.0, 38.0)]
LENGTH = 40.0


def recording():
    audio = np.zeros(int(LENGTH * 16000), np.float32)
    for frequency, start, end in TURNS:
        t = np.arange(int(start * 16000), int(end * 16000))
        audio[t] += (0.3 * np.sin(2 * np.pi * frequency * t.astype(np.float64) / 16000)).astype(np.float32)
    return audio


def fbank(x):
    kernel = g.quadrature(g.BANDS, g.FBANK_KERNEL)[:, 0, :].astype(np.float64)
    frames = np.stack([x[f * g.FBANK_HOP:f * g.FBANK_HOP + g.FBANK_KERNEL] for f in range(g.FBANK_FRAMES)])
    response = frames @ kernel.T
    return np.log(response[:, 0::2] ** 2 + response[:, 1::2] ** 2 + 1e-6)        # [998, 80]


def embedding(features, weights, projection):
    pooled = features.T @ g.pooling(g.FBANK_FRAMES).astype(np.float64)           # [80, 31]
    w = weights @ g.pooling(g.FRAMES).astype(np.float64)                         # [31]
    mean = (pooled * w[None, :]).sum(axis=1) / (w.sum() + 1e-6)
    return projection.astype(np.float64) @ (mean - mean.mean())


def pipeline(audio, seg_model, projection, plda_w, plda_b, psi):
    total = len(audio)
    offsets = list(range(0, total, STEP))
    frame = SECONDS / g.FRAMES
    minimum = max(int(np.ceil(MIN_SEGMENT / frame)), 1)
    chunks, records = [], []
    for j, o in enumerate(offsets):
        x = np.zeros(WINDOW, np.float64)
        part = audio[o:o + WINDOW]
        x[:len(part)] = part
        p = np.exp(g.segmentation_numpy(x, *seg_model))
        weights = np.clip(p @ POWERSET_MEMBERS.T, 0, 1)                          # [589, 3]
        chunks.append(weights)
        overlapped = (weights > ACTIVE).sum(axis=1) >= 2
        features = fbank(x)
        for s in range(3):
            row = weights[:, s]
            if not row.sum() > 0:
                continue
            masked = np.where(overlapped, 0.0, row)
            final = masked if masked.sum() >= minimum else row
            if not (final > ACTIVE).any():
                continue
            e = embedding(features, final, projection)
            records.append({"chunk": j, "speaker": s, "embedding": e, "rho": plda_w.astype(np.float64) @ e + plda_b})

    x = np.stack([r["embedding"] for r in records])
    units = x / np.linalg.norm(x, axis=1, keepdims=True)
    if len(records) >= 2:
        flat = fcluster(linkage(units, method="centroid"), np.sqrt(2 - 2 * THRESHOLD), criterion="distance")
        _, labels = np.unique(flat, return_inverse=True)
    else:
        labels = np.zeros(len(records), int)
    k = len(set(labels))
    gamma, pi, _ = vbx(np.stack([r["rho"] for r in records]), psi.astype(np.float64), labels, k)
    centroids = [(gamma[:, c:c + 1] * x).sum(axis=0) / gamma[:, c].sum() for c in range(k) if pi[c] > 1e-7]
    units_c = np.stack([c / np.linalg.norm(c) for c in centroids])
    assignment = {}
    for r, u in zip(records, units):
        assignment[(r["chunk"], r["speaker"])] = int(np.argmax(units_c @ u))

    clusters = len(centroids)
    grid = int(np.ceil((offsets[-1] / 16000 + frame * g.FRAMES) / frame))
    activation = np.zeros((grid, clusters))
    weight_sum, coverage = np.zeros(grid), np.zeros(grid)
    for j, o in enumerate(offsets):
        for i in range(g.FRAMES):
            t = int(min(max(round((o / 16000 + frame * i) / frame), 0), grid - 1))
            best = np.zeros(clusters)
            for s in range(3):
                a = assignment.get((j, s))
                if a is not None:
                    best[a] = max(best[a], chunks[j][i, s])
            weight_sum[t] += chunks[j][i].sum()
            coverage[t] += 1
            activation[t] += best
    count = np.where(coverage > 0, np.clip(np.rint(weight_sum / np.maximum(coverage, 1)), 0, min(3, clusters)), 0)

    segments, open_runs = [], {}
    for t in range(grid):
        tau = frame * t
        active = set(np.argsort(-activation[t], kind="stable")[:int(count[t])]) if count[t] > 0 else set()
        for c in [c for c in open_runs if c not in active]:
            start = open_runs.pop(c)
            if start < tau:
                segments.append([c, start, tau])
        for c in active:
            open_runs.setdefault(c, tau)
    segments += [[c, s, frame * grid] for c, s in open_runs.items()]
    segments.sort(key=lambda s: s[1])
    merged = []
    for s in segments:
        if merged and merged[-1][0] == s[0] and s[1] - merged[-1][2] <= MIN_GAP:
            merged[-1][2] = max(merged[-1][2], s[2])
        else:
            merged.append(list(s))
    kept = []
    for c, s, e in [m for m in merged if m[2] - m[1] >= MIN_SEGMENT]:
        start = max(s, kept[-1][2]) if kept else s
        if start < e and e - start >= MIN_SEGMENT:
            kept.append([c, start, e])
    return kept, len(records)


def write_pipeline_reference(out, seg_model, projection, plda_w, plda_b, psi):
    turns, embeddings = pipeline(recording(), seg_model, projection, plda_w, plda_b, psi)
    with open(os.path.join(out, "pipeline-reference.json"), "w") as f:
        json.dump({"turns": [{"speaker": int(c), "start": round(s, 6), "end": round(e, 6)} for c, s, e in turns],
                   "embeddings": embeddings, "frameDuration": SECONDS / g.FRAMES,
                   "recording": {"seconds": LENGTH, "amplitude": 0.3,
                                 "turns": [{"frequency": f, "start": s, "end": e} for f, s, e in TURNS]}}, f, indent=1)
        f.write("\n")
    print("pipeline reference:", turns, embeddings, "embeddings")

#!/usr/bin/python3
"""Writes tests/fixtures/fastcluster/centroid-linkage.json: small random point sets (some with
duplicated or evenly spaced points, so that distances tie) and the centroid-linkage merge lists
that two independent implementations give for them, Debian's python3-fastcluster and
python3-scipy. Run with /usr/bin/python3 from the repository root."""
import json
import pathlib

import fastcluster
import numpy as np
from scipy.cluster.hierarchy import linkage

rng = np.random.default_rng(20261214)
cases = []


def add(name, points, ties):
    points = np.asarray(points, dtype=np.float64)
    ours = fastcluster.linkage(points, method="centroid", metric="euclidean")
    theirs = linkage(points, method="centroid", metric="euclidean")
    cases.append({
        "name": name,
        "ties": ties,
        "points": points.tolist(),
        "fastcluster": ours.tolist(),
        "scipy": theirs.tolist(),
    })


for index in range(12):
    n = int(rng.integers(2, 16))
    d = int(rng.integers(1, 9))
    add(f"random-{index}", rng.normal(size=(n, d)), False)
for index in range(4):
    # Unit vectors as the diarizer hands them over.
    points = rng.normal(size=(int(rng.integers(5, 20)), 16))
    add(f"unit-{index}", points / np.linalg.norm(points, axis=1, keepdims=True), False)
# Ties: duplicated points merge at distance 0, points on a line at equal spacing.
base = rng.normal(size=(4, 3))
add("duplicates", np.concatenate([base, base[:2], base[:1]]), True)
add("line", [[float(i), 0.0] for i in range(6)], True)
add("square", [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], True)
add("all-equal", [[0.5, 0.5, 0.5]] * 4, True)

out = pathlib.Path("tests/fixtures/fastcluster/centroid-linkage.json")
out.write_text(json.dumps({"cases": cases}, separators=(",", ":")) + "\n")
print(f"wrote {len(cases)} cases to {out}")

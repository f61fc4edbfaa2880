#!/usr/bin/python3
"""Writes small streaming Sortformer models and their reference for the Sortformer diarizer's tests.

Three compiled models, one per preset, carry the real feature names, shapes and data types:

  inputs   "chunk" [1, M, 128] fp32 (M = 112 or 3048 mel rows), "chunk_lengths" [1] int32,
           "spkcache" [1, 188, 512] fp32, "spkcache_lengths" [1] int32,
           "fifo" [1, F, 512] fp32 (F = 40 or 188), "fifo_lengths" [1] int32
  outputs  "speaker_preds" [1, 188 + F + M/8, 4] fp32, "chunk_pre_encoder_lengths_out" [1] int32,
           "chunk_pre_encoder_embs_out" [1, M/8, 512] (fp16 in SortformerNvidiaLowV2, fp32 otherwise)

Inside they are tiny: the subsampling front-end averages every 8 mel rows (the window's valid
frames are ceil(rows / 8)), three voice features (mean log-mel of each voice's bands, centred and
scaled) and five loudness features are spread over 512 embedding values by orthonormal columns;
the valid speaker-cache rows, the valid FIFO rows and the window's frames are gathered into one
sequence by their lengths (as the real model compacts them); each row's speaker logits read the
voice features back from its embedding plus a share of the mean over all valid rows, so the fed
back cache and FIFO change every prediction; a sigmoid gives the probabilities. Voice A, B and C
of the online diarizer's recording (tests/fixtures/diarizer/three_voices.flac, which overlaps A
and C) land in speaker slots 0, 1 and 2; slot 3 stays silent.

reference.json holds what an independent run of the same networks (PyTorch), of the whole
recording's windows, of the streaming state update with its speaker-cache compression and of the
segment timeline (NumPy) gives for that recording: per window the speaker-cache and FIFO lengths
and one signature per row (the row's dot product with a fixed vector), and the segments. The
high-latency preset needs 30.4 s for one window; it runs on the recording played twice.

Run with Debian's interpreter: /usr/bin/python3 tools/sortformer-fixtures/generate.py [OUT]
(default tests/fixtures/sortformer).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "sortformer")
RECORDING = os.path.join(ROOT, "tests", "fixtures", "diarizer", "three_voices.flac")

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
sys.path.insert(0, os.path.join(ROOT, "tools", "streaming-fixtures"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402
import nemo_mel  # noqa: E402

torch.set_grad_enabled(False)
rng = np.random.default_rng(21_2026)

N, D, MEL, SUB = 4, 512, 128, 8
FEATURES = 8
CONTEXT_SHARE = 0.2
SILENT_SLOT_BIAS = -6.0
# Logit gain of an active voice. Steady synthetic voices give many frames of nearly equal cache
# scores; of the gains 1.5, 1.7 ... 2.9 this one leaves the widest margin at every selection
# boundary of the compressions (4.8e-5, far above the float32 differences between two runs).
GAINS = [2.1]
MIN_MARGIN = 2e-5

# name: chunkLen, left, right, fifoLen, spkcacheLen, updatePeriod, silence slots, embedding type
PRESETS = {
    "SortformerV2": (6, 1, 7, 40, 188, 31, 3, "fp32"),
    "SortformerNvidiaLowV2": (6, 1, 7, 188, 188, 144, 3, "fp16"),
    "SortformerNvidiaHighV2": (340, 1, 40, 40, 188, 340, 3, "fp32"),
}
TUNING = dict(silence=0.2, thr=0.25, latest=0.05, strong=0.75, weak=1.5, minpos=0.5)
# Solo stretches of the voices in the recording (seconds), to choose and scale their bands.
SOLO = {"A": (0.7, 3.8), "B": (4.8, 8.0), "C": (12.7, 14.8)}
SILENCE = (0.0, 0.4)
SIGNATURE = np.cos(0.37 * np.arange(D) + 0.1).astype(np.float32)


def read_recording():
    raw = subprocess.run(["sox", RECORDING, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", "16000", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0


def log_mel(samples):
    """computeFlat with no preceding sample: the first floor(n / 160) centred frames, frame-major."""
    frames = len(samples) // 160
    return nemo_mel.centred_log_mel(samples)[:, :frames].T.astype(np.float32)


# --- the network -----------------------------------------------------------------------------------
def design(mel, gain):
    """Front-end weights from the recording's solo stretches: each voice's most telling bands."""
    def mean_rows(a, b):
        return mel[int(a * 100):int(b * 100)].mean(axis=0)
    solo = {k: mean_rows(*v) for k, v in SOLO.items()}
    quiet = mean_rows(*SILENCE)
    wf = np.zeros((FEATURES, MEL), np.float32)
    bf = np.zeros(FEATURES, np.float32)
    for k, name in enumerate("ABC"):
        others = np.max([solo[o] for o in "ABC" if o != name], axis=0)
        bands = np.argsort(-(solo[name] - others))[:2]
        active = float(solo[name][bands].mean())
        other = float(others[bands].mean())
        low = max(other, float(quiet[bands].mean()))
        scale = 2 * gain / (active - low)
        wf[k, bands] = scale / len(bands)
        bf[k] = -scale * (active + low) / 2
        if gain == GAINS[0]:
            print(f"voice {name}: bands {bands.tolist()} active {active:.2f} others {other:.2f} quiet {low:.2f}")
    for k in range(3, FEATURES):      # loudness over a few band groups, small
        wf[k, (k - 3) * 24:(k - 2) * 24] = 0.01
    q, _ = np.linalg.qr(rng.standard_normal((D, FEATURES)))
    e = q.astype(np.float32)
    r = np.zeros((N, D), np.float32)
    r[:3] = e[:, :3].T
    br = np.array([0, 0, 0, SILENT_SLOT_BIAS], np.float32)
    return dict(wf=wf, bf=bf, e=e, be=np.zeros(D, np.float32), r=r, br=br)


class Model:
    def __init__(self, w, preset):
        self.w = {k: torch.tensor(v) for k, v in w.items()}
        chunk, left, right, fifo, cache, _, _, emb_type = PRESETS[preset]
        self.rows = (chunk + left + right) * SUB
        self.frames = self.rows // SUB
        self.fifo, self.cache, self.emb_type = fifo, cache, emb_type

    def __call__(self, chunk, chunk_len, spkcache, cache_len, fifo, fifo_len):
        w = self.w
        x = torch.zeros(self.rows, MEL)
        x[:len(chunk)] = torch.tensor(chunk)
        pooled = x.reshape(self.frames, SUB, MEL).mean(dim=1)
        feat = pooled @ w["wf"].T + w["bf"]
        embs = feat @ w["e"].T + w["be"]
        valid = (chunk_len + 7) // 8
        cache = torch.zeros(self.cache, D)
        cache[:cache_len] = torch.tensor(spkcache[:cache_len * D]).reshape(cache_len, D)
        ff = torch.zeros(self.fifo, D)
        ff[:fifo_len] = torch.tensor(fifo[:fifo_len * D]).reshape(fifo_len, D)
        seq = torch.cat([cache[:cache_len], ff[:fifo_len], embs[:valid]])
        ctx = seq.mean(dim=0)
        logits = (seq + CONTEXT_SHARE * ctx) @ w["r"].T + w["br"]
        preds = torch.sigmoid(logits)
        out = embs.numpy()
        if self.emb_type == "fp16":
            out = out.astype(np.float16).astype(np.float32)
        return preds.numpy().reshape(-1), out.reshape(-1), valid


def write_model(w, preset, path):
    chunk, left, right, fifo, cache, _, _, emb_type = PRESETS[preset]
    m = (chunk + left + right) * SUB
    t = m // SUB
    total = cache + fifo + t
    p = Program()
    fp = lambda shape: ttype("fp32", shape)
    it = lambda shape: ttype("int32", shape)
    p.op(fp([1, t, SUB, MEL]), "rows", "reshape", x="chunk", shape=p.ints([1, t, SUB, MEL]))
    p.op(fp([1, t, MEL]), "pooled", "reduce_mean", x="rows", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.weight("wf", w["wf"])
    p.weight("bf", w["bf"])
    p.op(fp([1, t, FEATURES]), "feat", "linear", x="pooled", weight="wf", bias="bf")
    p.weight("e", w["e"])
    p.weight("be", w["be"])
    p.op(fp([1, t, D]), "embs", "linear", x="feat", weight="e", bias="be")
    p.op(it([1]), "len7", "add", x="chunk_lengths", y=p.int_(7))
    p.op(it([1]), "chunk_pre_encoder_lengths_out", "floor_div", x="len7", y=p.int_(8))
    if emb_type == "fp16":
        p.op(ttype("fp16", [1, t, D]), "chunk_pre_encoder_embs_out", "cast", x="embs", dtype=p.string("fp16"))
    else:
        p.op(fp([1, t, D]), "chunk_pre_encoder_embs_out", "identity", x="embs")
    p.op(fp([1, total, D]), "full", "concat", values="(spkcache, fifo, embs)", axis=p.int_(1),
         interleave=p.bool_(False))
    p.const("pos", "int32", [total], p.inline(np.arange(total), "int32"))
    p.op(it([1]), "cache_fifo", "add", x="spkcache_lengths", y="fifo_lengths")
    p.op(ttype("bool", [total]), "in_cache", "less", x="pos", y="spkcache_lengths")
    p.op(ttype("bool", [total]), "in_fifo", "less", x="pos", y="cache_fifo")
    p.op(it([total]), "pos_k", "add", x="pos", y=p.int_(cache))
    p.op(it([total]), "from_fifo", "sub", x="pos_k", y="spkcache_lengths")
    p.op(it([total]), "pos_kf", "add", x="pos", y=p.int_(cache + fifo))
    p.op(it([total]), "from_chunk", "sub", x="pos_kf", y="cache_fifo")
    p.op(it([total]), "idx1", "select", cond="in_fifo", a="from_fifo", b="from_chunk")
    p.op(it([total]), "idx2", "select", cond="in_cache", a="pos", b="idx1")
    p.op(it([total]), "idx3", "minimum", x="idx2", y=p.int_(total - 1))
    p.op(it([total]), "idx", "maximum", x="idx3", y=p.int_(0))
    p.op(fp([1, total, D]), "seq", "gather", x="full", indices="idx", axis=p.int_(1), batch_dims=p.int_(0))
    p.op(it([1]), "valid_all", "add", x="cache_fifo", y="chunk_pre_encoder_lengths_out")
    p.op(ttype("bool", [total]), "valid_mask", "less", x="pos", y="valid_all")
    p.op(fp([total]), "maskf", "cast", x="valid_mask", dtype=p.string("fp32"))
    p.op(fp([1, total, 1]), "mask3", "reshape", x="maskf", shape=p.ints([1, total, 1]))
    p.op(fp([1, total, D]), "masked", "mul", x="seq", y="mask3")
    p.op(fp([1, 1, D]), "sum_rows", "reduce_sum", x="masked", axes=p.ints([1]), keep_dims=p.bool_(True))
    p.op(fp([]), "count", "reduce_sum", x="maskf", axes=p.ints([0]), keep_dims=p.bool_(False))
    p.op(fp([]), "count1", "maximum", x="count", y=p.float_(1.0))
    p.op(fp([1, 1, D]), "ctx", "real_div", x="sum_rows", y="count1")
    p.op(fp([1, 1, D]), "ctx_share", "mul", x="ctx", y=p.float_(CONTEXT_SHARE))
    p.op(fp([1, total, D]), "h", "add", x="seq", y="ctx_share")
    p.weight("r", w["r"])
    p.weight("br", w["br"])
    p.op(fp([1, total, N]), "logits", "linear", x="h", weight="r", bias="br")
    p.op(fp([1, total, N]), "speaker_preds", "sigmoid", x="logits")
    params = [f"{fp([1, m, MEL])} chunk", f"{it([1])} chunk_lengths", f"{fp([1, fifo, D])} fifo",
              f"{it([1])} fifo_lengths", f"{fp([1, cache, D])} spkcache", f"{it([1])} spkcache_lengths"]
    write_model_folder(path, p.text(params, ["speaker_preds", "chunk_pre_encoder_lengths_out",
                                             "chunk_pre_encoder_embs_out"]), p.weights)


# --- the streaming state update (an independent NumPy reading of the algorithm) ------------------
class State:
    def __init__(self):
        self.cache = np.zeros((0, D), np.float32)
        self.cache_preds = None
        self.fifo = np.zeros((0, D), np.float32)
        self.fifo_preds = None
        self.silence = np.zeros(D, np.float32)
        self.silence_count = 0


def top_k_boost(scores, s, k, bonus, margins):
    col = scores[:, s]
    finite = [f for f in range(len(col)) if col[f] != -np.inf]
    finite.sort(key=lambda f: (-col[f], f))
    if len(finite) > k:
        margins.append(float(col[finite[k - 1]] - col[finite[k]]))
    for f in finite[:k]:
        scores[f, s] = np.float32(scores[f, s] + np.float32(bonus))


def compress(st, cfg, margins):
    _, _, _, _, K, _, sil, _ = cfg
    L = len(st.cache)
    p = st.cache_preds.reshape(L, N)
    base = np.float32(K // N - sil)
    strong = int(np.float32(TUNING["strong"]) * base)
    weak = int(np.float32(TUNING["weak"]) * base)
    minpos = int(np.float32(TUNING["minpos"]) * base)
    thr = np.float32(TUNING["thr"])
    clipped = np.clip(p, np.float32(0), np.float32(1) - thr)
    others = np.log1p(-clipped).sum(axis=1, dtype=np.float32)
    scores = (np.log(np.maximum(p, thr)) - np.log1p(-clipped) + np.float32(0.6931472) + others[:, None]).astype(np.float32)
    positive = ((p > 0.5) & (scores > 0)).sum(axis=0)
    scores[p <= 0.5] = -np.inf
    for s in range(N):
        if positive[s] >= minpos:
            scores[(scores[:, s] <= 0) & (p[:, s] > 0.5), s] = -np.inf
    late = scores[K:] != -np.inf
    scores[K:][late] += np.float32(TUNING["latest"])
    for s in range(N):
        if strong >= 1:
            top_k_boost(scores, s, min(strong, L), 1.3862944, margins)
    for s in range(N):
        if weak >= 1:
            top_k_boost(scores, s, min(weak, L), 0.6931472, margins)
    total = L + sil
    full = np.full((total, N), np.inf, np.float32)
    full[:L] = scores
    cand = full.T.reshape(-1)                      # speaker-major
    order = sorted(range(len(cand)), key=lambda i: (-cand[i], i))
    chosen = order[:min(K, len(cand))]
    finite_sorted = sorted(v for v in cand if np.isfinite(v))
    if len(order) > K and np.isfinite(cand[order[K - 1]]) and np.isfinite(cand[order[K]]):
        margins.append(float(cand[order[K - 1]] - cand[order[K]]))
    slots = sorted(i if cand[i] != -np.inf else 10 ** 9 for i in chosen) + [10 ** 9] * (K - len(chosen))
    new_cache = np.zeros((K, D), np.float32)
    new_preds = np.zeros((K, N), np.float32)
    for j, idx in enumerate(slots):
        f = idx % total if idx < 10 ** 9 else -1
        if f < 0 or f >= L:
            new_cache[j] = st.silence
        else:
            new_cache[j] = st.cache[f]
            new_preds[j] = p[f]
    del finite_sorted
    st.cache, st.cache_preds = new_cache, new_preds.reshape(-1)


def update(st, cfg, emb, preds, left, right, margins):
    _, _, _, fifo_len, K, period, _, _ = cfg
    S, F = len(st.cache), len(st.fifo)
    if F > 0:
        st.fifo_preds = preds[N * S:N * (S + F)].copy()
    T = len(emb) // D
    C = T - left - right
    chunk = emb.reshape(T, D)[left:left + C]
    base = S + F
    confirmed = preds[N * (base + left):N * (base + left + C)]
    tentative = preds[N * (base + left + C):N * (base + left + C + right)]
    st.fifo = np.concatenate([st.fifo, chunk])
    st.fifo_preds = np.concatenate([st.fifo_preds if st.fifo_preds is not None else np.zeros(0, np.float32), confirmed])
    if len(st.fifo) > fifo_len:
        pop = min(len(st.fifo), max(period, len(st.fifo) - fifo_len))
        pop_emb, pop_preds = st.fifo[:pop], st.fifo_preds[:pop * N]
        for i in range(pop):
            if pop_preds[i * N:(i + 1) * N].sum(dtype=np.float32) < np.float32(TUNING["silence"]):
                c = np.float32(st.silence_count)
                st.silence = ((st.silence * c + pop_emb[i]) / (c + np.float32(1))).astype(np.float32)
                st.silence_count += 1
        st.fifo, st.fifo_preds = st.fifo[pop:], st.fifo_preds[pop * N:]
        st.cache = np.concatenate([st.cache, pop_emb])
        if st.cache_preds is not None:
            st.cache_preds = np.concatenate([st.cache_preds, pop_preds])
        if len(st.cache) > K:
            if st.cache_preds is None:
                st.cache_preds = np.concatenate([preds[:N * S], pop_preds])
            compress(st, cfg, margins)
    return confirmed, tentative


def signature(rows):
    return [round(float(v), 5) for v in rows @ SIGNATURE]


def windows(mel, cfg):
    chunk, left, right = cfg[0] * SUB, cfg[1] * SUB, cfg[2] * SUB
    length = len(mel)
    start = 0
    while True:
        end = min(length, start + chunk)
        if start >= end or end + right > length:
            return
        lo = min(start, left)
        yield mel[start - lo:end + right], lo, right
        start = end


def run(model, mel, cfg, margins, every_window):
    st = State()
    record = []
    everything, last_tentative = [], np.zeros(0, np.float32)
    for rows, lo, ro in windows(mel, cfg):
        preds, emb, valid = model(rows, len(rows), st.cache.reshape(-1), len(st.cache), st.fifo.reshape(-1),
                                  len(st.fifo))
        emb = emb[:valid * D]
        confirmed, last_tentative = update(st, cfg, emb, preds, (lo + 4) // 8, (ro + 7) // 8, margins)
        everything.append(confirmed)
        entry = {"spkcacheLength": len(st.cache), "fifoLength": len(st.fifo), "silenceFrameCount": st.silence_count,
                 "hasSpkcachePreds": st.cache_preds is not None}
        if every_window:
            entry["spkcache"] = signature(st.cache)
            entry["fifo"] = signature(st.fifo)
        record.append(entry)
    everything.append(last_tentative)
    final = {"spkcache": signature(st.cache), "fifo": signature(st.fifo), "meanSilence": signature(st.silence[None])[0]}
    return record, np.concatenate(everything), final


def segments(preds):
    """Default timeline settings: onset above 0.5, offset below 0.5, a turn open at the end closes there."""
    p = preds.reshape(-1, N)
    out = []
    for s in range(N):
        active, start = False, 0
        for f in range(len(p)):
            if active and p[f, s] < 0.5:
                out.append([s, start, f])
                active = False
            elif not active and p[f, s] > 0.5:
                active, start = True, f
        if active:
            out.append([s, start, len(p)])
    return sorted(out, key=lambda x: (x[1], x[0]))


def attempt(mels, gain):
    w = design(mels[1], gain)
    results = {}
    for preset, cfg in PRESETS.items():
        played = 2 if preset == "SortformerNvidiaHighV2" else 1
        margins = []
        record, preds, final = run(Model(w, preset), mels[played], cfg, margins, preset == "SortformerV2")
        results[preset] = (record, preds, final, margins, played)
    smallest = min(m for r in results.values() for m in r[3])
    print(f"gain {gain}: smallest compression margin {smallest:.6f}")
    return smallest, w, results


def main():
    samples = read_recording()
    mels = {1: log_mel(samples), 2: log_mel(np.concatenate([samples, samples]))}
    smallest, w, results, gain = max((attempt(mels, g) + (g,) for g in GAINS), key=lambda r: r[0])
    if smallest < MIN_MARGIN:
        raise SystemExit("every gain leaves a compression to a near tie")
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    reference = {"recording": "diarizer/three_voices.flac", "signatureVector": "cos(0.37 d + 0.1)", "gain": gain,
                 "presets": {}}
    for preset, cfg in PRESETS.items():
        write_model(w, preset, os.path.join(OUT, preset + ".mlmodelc"))
        record, preds, final, margins, played = results[preset]
        segs = segments(preds)
        closest = float(np.min(np.abs(preds - 0.5)))
        print(f"{preset}: windows {len(record)}, frames {len(preds) // N}, segments {len(segs)}, "
              f"compression margins {min(margins) if margins else None}, closest probability to 0.5: {closest:.4f}")
        reference["presets"][preset] = {"playedTimes": played, "embeddingType": cfg[7], "windows": record,
                                        "final": final, "totalFrames": len(preds) // N, "segments": segs}
        for s in segs:
            print(f"  speaker {s[0]}: {s[1] * 0.08:.2f} - {s[2] * 0.08:.2f}")

    # The package twin of the standard model, alone in its folder, for the local load.
    work = tempfile.mkdtemp()
    shutil.copytree(os.path.join(OUT, "SortformerV2.mlmodelc"), os.path.join(work, "SortformerV2.mlmodelc"))
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "coreml-fixtures", "packages.py"), work], check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(OUT, "package"))
    shutil.move(os.path.join(work, "SortformerV2.mlpackage"), os.path.join(OUT, "package"))
    shutil.rmtree(work)
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, separators=(",", ":"))


if __name__ == "__main__":
    main()

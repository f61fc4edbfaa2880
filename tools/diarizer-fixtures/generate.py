#!/usr/bin/python3
"""Writes small online-diarizer models and a three-voice recording for the diarizer's tests.

The two compiled models carry the real feature names, shapes and data types:

  pyannote_segmentation  "audio" [1, 1, 160000] -> "segments" [1, 589, 7], log-probabilities of the
                         seven powerset classes (none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}).
                         Inside: a band-pass sinc convolution front-end (8 filters, kernel 251,
                         stride 10), |x|, max-pool 3, two smoothing convolutions of kernel 5 each
                         followed by max-pool 3 (589 frames), log energy, a bidirectional LSTM of 3
                         per direction and two linear layers. Local speaker k is the voice whose
                         fundamental lies in band k.
  wespeaker_v2           "waveform" [3, 160000] and "mask" [3, 589] -> "embedding" [3, 256].
                         Inside: a filterbank (16 band-pass sinc filters) with the same frame
                         geometry, rectified log power, a residual convolution block, mask-weighted
                         statistics pooling (mean and standard deviation) and a linear layer.

The weights are designed, not trained, so that the synthetic voices below are told apart: each
voice is a harmonic tone with vibrato and a syllable-rate envelope, at its own fundamental.

The script also writes the recording (three_voices.flac, 16 kHz, 16-bit, through sox) and
reference.json: the output of an independent PyTorch run of both networks and of the online
pipeline (10 s chunks, powerset decoding, single-speaker masks, cosine matching against a speaker
database with the default thresholds, turn cutting) on the recording, plus a few model input and
output checks and each voice's embedding.

Run with Debian's interpreter: /usr/bin/python3 tools/diarizer-fixtures/generate.py [OUT]
(default tests/fixtures/diarizer).
"""

import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "diarizer")

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402

torch.set_grad_enabled(False)
rng = np.random.default_rng(18_2026)

SR = 16000
CHUNK = 160000
KERNEL, STRIDE = 251, 10
FRAMES = 589
FRAME_SECONDS = 0.016875

VOICES = {"A": 150.0, "B": 480.0, "C": 1500.0}       # fundamentals (Hz)
HARMONICS = [1.0, 0.35]
# (voice, start s, end s); overlaps at 11.8-12.5 s (A and C).
SCORE = [("A", 0.5, 4.0), ("B", 4.6, 8.2), ("A", 8.9, 12.5), ("C", 11.8, 15.0), ("B", 15.8, 19.0),
         ("A", 19.6, 21.5), ("C", 22.0, 24.5)]
DURATION = 25.0

SEG_BANDS = [(f - 60.0, f + 60.0) for f in VOICES.values()] + [(1500, 1700), (2000, 2300), (2600, 3000),
                                                               (3300, 3700), (300, 400)]
EMB_CENTRES = np.geomspace(100, 3200, 16)
SEG_LOG_FLOOR = 1e-3
SEG_CENTRE = float(np.log(0.04))     # log |band| above which a voice counts as active
EMB_LOG_FLOOR = 1e-4
EMB_CENTRE = float(np.log(2e-3))
LSTM_H = 3
EMB_DIM = 256
EMB_CH = 16


# --- recording -------------------------------------------------------------------------------
def synthesize():
    t = np.arange(int(DURATION * SR)) / SR
    x = np.zeros_like(t)
    for name, start, end in SCORE:
        f0 = VOICES[name]
        env = np.clip(np.minimum(t - start, end - t) / 0.03, 0, 1)          # 30 ms ramps
        env *= 0.75 + 0.25 * np.sin(2 * np.pi * 3.5 * (t - start)) ** 2     # syllable rate
        phase = 2 * np.pi * f0 * (t + 0.01 / (2 * np.pi * 5) * np.sin(2 * np.pi * 5 * t))  # 1 % vibrato
        tone = sum(a * np.sin((k + 1) * phase) for k, a in enumerate(HARMONICS))
        x += 0.25 * env * tone
    x += rng.normal(0, 1.5 / 32768, x.shape)                               # a faint noise floor
    pcm = np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)
    return pcm


def write_flac(pcm, path):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "a.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes(pcm.tobytes())
        subprocess.run(["sox", wav, "-C", "8", path], check=True)


# --- networks --------------------------------------------------------------------------------
def sinc_bandpass(low, high):
    """Band-pass of unit pass-band gain: difference of two windowed sinc low-passes."""
    n = np.arange(KERNEL) - (KERNEL - 1) / 2
    lp = lambda f: 2 * f / SR * np.sinc(2 * f / SR * n)
    return ((lp(high) - lp(low)) * np.hamming(KERNEL)).astype(np.float32)


def smoothing_conv(channels):
    w = np.zeros((channels, channels, 5), np.float32)
    for c in range(channels):
        w[c, c, :] = 0.2
    return w


class Segmentation(torch.nn.Module):
    def __init__(self):
        super().__init__()
        f = len(SEG_BANDS)
        self.sinc = torch.nn.Conv1d(1, f, KERNEL, stride=STRIDE, bias=False)
        self.sinc.weight[:] = torch.tensor(np.stack([sinc_bandpass(lo, hi) for lo, hi in SEG_BANDS])[:, None, :])
        self.conv1 = torch.nn.Conv1d(f, f, 5, bias=False)
        self.conv1.weight[:] = torch.tensor(smoothing_conv(f))
        self.conv2 = torch.nn.Conv1d(f, f, 5, bias=False)
        self.conv2.weight[:] = torch.tensor(smoothing_conv(f))
        self.lstm = torch.nn.LSTM(f, LSTM_H, bidirectional=True, batch_first=True)
        for suffix in ("", "_reverse"):
            wih = np.zeros((4 * LSTM_H, f), np.float32)
            bih = np.zeros(4 * LSTM_H, np.float32)
            for k in range(LSTM_H):
                wih[2 * LSTM_H + k, k] = 1.5        # cell input (gate g) follows voice band k
                bih[2 * LSTM_H + k] = -1.5 * SEG_CENTRE
                bih[k] = 8.0                        # input gate open
                bih[LSTM_H + k] = -3.0              # forget gate mostly closed: light smoothing
                bih[3 * LSTM_H + k] = 8.0           # output gate open
            getattr(self.lstm, "weight_ih_l0" + suffix)[:] = torch.tensor(wih)
            getattr(self.lstm, "weight_hh_l0" + suffix)[:] = torch.tensor(
                rng.uniform(-0.05, 0.05, (4 * LSTM_H, LSTM_H)).astype(np.float32))
            getattr(self.lstm, "bias_ih_l0" + suffix)[:] = torch.tensor(bih)
            getattr(self.lstm, "bias_hh_l0" + suffix)[:] = 0
        self.linear1 = torch.nn.Linear(2 * LSTM_H, LSTM_H)
        self.linear1.weight[:] = torch.tensor(np.hstack([np.eye(LSTM_H), np.eye(LSTM_H)]).astype(np.float32) * 2.0)
        self.linear1.bias[:] = 0
        self.classifier = torch.nn.Linear(LSTM_H, 7)
        member = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]], np.float32)
        self.classifier.weight[:] = torch.tensor(member)
        self.classifier.bias[:] = 0

    def forward(self, audio):                             # [B, 1, 160000]
        x = torch.abs(self.sinc(audio))
        x = torch.nn.functional.max_pool1d(x, 3, 3)
        x = torch.nn.functional.max_pool1d(self.conv1(x), 3, 3)
        x = torch.nn.functional.max_pool1d(self.conv2(x), 3, 3)   # [B, F, 589]
        x = torch.log(x + SEG_LOG_FLOOR)
        y, _ = self.lstm(x.transpose(1, 2))               # [B, 589, 2H]
        y = torch.nn.functional.leaky_relu(self.linear1(y), 0.01)
        return torch.log_softmax(self.classifier(y), dim=-1)


class Embedding(torch.nn.Module):
    def __init__(self):
        super().__init__()
        bands = [(c / 1.12, c * 1.12) for c in EMB_CENTRES]
        self.fbank = torch.nn.Conv1d(1, EMB_CH, KERNEL, stride=STRIDE, bias=False)
        self.fbank.weight[:] = torch.tensor(np.stack([sinc_bandpass(lo, hi) for lo, hi in bands])[:, None, :])
        self.conv1 = torch.nn.Conv1d(EMB_CH, EMB_CH, 5, bias=False)
        self.conv1.weight[:] = torch.tensor(smoothing_conv(EMB_CH))
        self.conv2 = torch.nn.Conv1d(EMB_CH, EMB_CH, 5, bias=False)
        self.conv2.weight[:] = torch.tensor(smoothing_conv(EMB_CH))
        self.res = torch.nn.Conv1d(EMB_CH, EMB_CH, 3, padding=1)
        self.res.weight[:] = torch.tensor(rng.normal(0, 0.02, (EMB_CH, EMB_CH, 3)).astype(np.float32))
        self.res.bias[:] = 0
        self.proj = torch.nn.Linear(2 * EMB_CH, EMB_DIM)
        q, _ = np.linalg.qr(rng.standard_normal((EMB_DIM, 2 * EMB_CH)))
        weight = q.astype(np.float32) * 4.0
        weight[:, EMB_CH:] *= 0.1                        # the spread counts less than the mean
        self.proj.weight[:] = torch.tensor(weight)
        self.proj.bias[:] = 0

    def forward(self, waveform, mask):                    # [B, 160000], [B, 589]
        x = self.fbank(waveform[:, None, :]) ** 2
        x = torch.nn.functional.max_pool1d(x, 3, 3)
        x = torch.nn.functional.max_pool1d(self.conv1(x), 3, 3)
        x = torch.nn.functional.max_pool1d(self.conv2(x), 3, 3)
        x = torch.relu(torch.log(x + EMB_LOG_FLOOR) - EMB_CENTRE)
        x = x + torch.relu(self.res(x))
        m = mask[:, None, :]
        weight = m.sum(dim=2) + 1e-6
        mean = (x * m).sum(dim=2) / weight
        var = (m * (x - mean[:, :, None]) ** 2).sum(dim=2) / weight
        std = torch.sqrt(var + 1e-6)
        return self.proj(torch.cat([mean, std], dim=1))


# --- ML programs -------------------------------------------------------------------------------
def fp(shape):
    return ttype("fp32", shape)


def permute_gates(w):
    """PyTorch LSTM gate blocks (i, f, g, o) -> ML-program order (i, f, o, z=g)."""
    i, f, g, o = np.split(w, 4, axis=0)
    return np.concatenate([i, f, o, g], axis=0)


def front_end(p, x, conv_w, conv1_w, conv2_w, batch, channels, prefix, square):
    p.weight(prefix + "_w0", conv_w)
    p.op(fp([batch, channels, 15975]), prefix + "_c0", "conv", x=x, weight=prefix + "_w0", strides=p.ints([STRIDE]),
         pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    if square:
        p.op(fp([batch, channels, 15975]), prefix + "_a0", "mul", x=prefix + "_c0", y=prefix + "_c0")
    else:
        p.op(fp([batch, channels, 15975]), prefix + "_a0", "abs", x=prefix + "_c0")
    p.op(fp([batch, channels, 5325]), prefix + "_p0", "max_pool", x=prefix + "_a0", kernel_sizes=p.ints([3]),
         strides=p.ints([3]), pad_type=p.string("valid"))
    lengths = [(5321, 1773), (1769, 589)]
    previous = prefix + "_p0"
    for k, (w, (conv_len, pool_len)) in enumerate(zip((conv1_w, conv2_w), lengths), start=1):
        p.weight(f"{prefix}_w{k}", w)
        p.op(fp([batch, channels, conv_len]), f"{prefix}_c{k}", "conv", x=previous, weight=f"{prefix}_w{k}",
             strides=p.ints([1]), pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
        previous = p.op(fp([batch, channels, pool_len]), f"{prefix}_p{k}", "max_pool", x=f"{prefix}_c{k}",
                        kernel_sizes=p.ints([3]), strides=p.ints([3]), pad_type=p.string("valid"))
    return previous


def segmentation_program(net):
    p = Program()
    f = len(SEG_BANDS)
    x = front_end(p, "audio", net.sinc.weight.numpy(), net.conv1.weight.numpy(), net.conv2.weight.numpy(), 1, f, "seg",
                  False)
    p.op(fp([1, f, FRAMES]), "logx", "log", x=x, epsilon=p.float_(SEG_LOG_FLOOR))
    p.op(fp([FRAMES, 1, f]), "seq", "transpose", x="logx", perm=p.ints([2, 0, 1]))
    names = {}
    for suffix, tag in (("", ""), ("_reverse", "_back")):
        wih = getattr(net.lstm, "weight_ih_l0" + suffix).numpy()
        whh = getattr(net.lstm, "weight_hh_l0" + suffix).numpy()
        b = (getattr(net.lstm, "bias_ih_l0" + suffix) + getattr(net.lstm, "bias_hh_l0" + suffix)).numpy()
        names["weight_ih" + tag] = p.weight("wih" + tag, permute_gates(wih))
        names["weight_hh" + tag] = p.weight("whh" + tag, permute_gates(whh))
        names["bias" + tag] = p.weight("b" + tag, permute_gates(b))
    p.const("h0", "fp32", [1, 2 * LSTM_H], p.inline(np.zeros((1, 2 * LSTM_H), np.float32), "fp32"))
    args = ", ".join(f"{k} = {v}" for k, v in sorted(names.items()))
    p.add(f"{fp([FRAMES, 1, 2 * LSTM_H])} lstm_y, {fp([1, 2 * LSTM_H])} lstm_h, {fp([1, 2 * LSTM_H])} lstm_c = "
          f"lstm({args}, direction = {p.string('bidirectional')}, initial_c = h0, initial_h = h0, "
          f"output_sequence = {p.bool_(True)}, recurrent_activation = {p.string('sigmoid')}, "
          f"cell_activation = {p.string('tanh')}, activation = {p.string('tanh')}, x = seq)[name = {p.string('lstm')}];")
    p.op(fp([1, FRAMES, 2 * LSTM_H]), "y", "transpose", x="lstm_y", perm=p.ints([1, 0, 2]))
    p.weight("l1_w", net.linear1.weight.numpy())
    p.weight("l1_b", net.linear1.bias.numpy())
    p.op(fp([1, FRAMES, LSTM_H]), "l1", "linear", x="y", weight="l1_w", bias="l1_b")
    p.op(fp([1, FRAMES, LSTM_H]), "l1a", "leaky_relu", x="l1", alpha=p.float_(0.01))
    p.weight("cls_w", net.classifier.weight.numpy())
    p.weight("cls_b", net.classifier.bias.numpy())
    p.op(fp([1, FRAMES, 7]), "logits", "linear", x="l1a", weight="cls_w", bias="cls_b")
    p.op(fp([1, FRAMES, 1]), "lse", "reduce_log_sum_exp", x="logits", axes=p.ints([-1]), keep_dims=p.bool_(True))
    p.op(fp([1, FRAMES, 7]), "segments", "sub", x="logits", y="lse")
    return p.text([f"{fp([1, 1, CHUNK])} audio"], ["segments"]), p.weights


def embedding_program(net):
    p = Program()
    p.op(fp([3, 1, CHUNK]), "wave3", "reshape", x="waveform", shape=p.ints([3, 1, CHUNK]))
    x = front_end(p, "wave3", net.fbank.weight.numpy(), net.conv1.weight.numpy(), net.conv2.weight.numpy(), 3, EMB_CH,
                  "emb", True)
    p.op(fp([3, EMB_CH, FRAMES]), "logx", "log", x=x, epsilon=p.float_(EMB_LOG_FLOOR))
    p.op(fp([3, EMB_CH, FRAMES]), "centred", "sub", x="logx", y=p.float_(EMB_CENTRE))
    p.op(fp([3, EMB_CH, FRAMES]), "feat", "relu", x="centred")
    p.weight("res_w", net.res.weight.numpy())
    p.weight("res_b", net.res.bias.numpy())
    p.op(fp([3, EMB_CH, FRAMES]), "res_c", "conv", x="feat", weight="res_w", bias="res_b", strides=p.ints([1]),
         pad_type=p.string("custom"), pad=p.ints([1, 1]), dilations=p.ints([1]), groups=p.int_(1))
    p.op(fp([3, EMB_CH, FRAMES]), "res_r", "relu", x="res_c")
    p.op(fp([3, EMB_CH, FRAMES]), "h", "add", x="feat", y="res_r")
    p.op(fp([3, 1, FRAMES]), "m", "reshape", x="mask", shape=p.ints([3, 1, FRAMES]))
    p.op(fp([3, 1]), "msum", "reduce_sum", x="m", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(fp([3, 1]), "weight", "add", x="msum", y=p.float_(1e-6))
    p.op(fp([3, EMB_CH, FRAMES]), "hm", "mul", x="h", y="m")
    p.op(fp([3, EMB_CH]), "hsum", "reduce_sum", x="hm", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(fp([3, EMB_CH]), "mean", "real_div", x="hsum", y="weight")
    p.op(fp([3, EMB_CH, 1]), "mean3", "expand_dims", x="mean", axes=p.ints([2]))
    p.op(fp([3, EMB_CH, FRAMES]), "dev", "sub", x="h", y="mean3")
    p.op(fp([3, EMB_CH, FRAMES]), "dev2", "mul", x="dev", y="dev")
    p.op(fp([3, EMB_CH, FRAMES]), "dev2m", "mul", x="dev2", y="m")
    p.op(fp([3, EMB_CH]), "vsum", "reduce_sum", x="dev2m", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(fp([3, EMB_CH]), "var", "real_div", x="vsum", y="weight")
    p.op(fp([3, EMB_CH]), "var_e", "add", x="var", y=p.float_(1e-6))
    p.op(fp([3, EMB_CH]), "std", "sqrt", x="var_e")
    p.op(fp([3, 2 * EMB_CH]), "stats", "concat", values="(mean, std)", axis=p.int_(1), interleave=p.bool_(False))
    p.weight("proj_w", net.proj.weight.numpy())
    p.weight("proj_b", net.proj.bias.numpy())
    p.op(fp([3, EMB_DIM]), "embedding", "linear", x="stats", weight="proj_w", bias="proj_b")
    return p.text([f"{fp([3, CHUNK])} waveform", f"{fp([3, FRAMES])} mask"], ["embedding"]), p.weights


# --- reference pipeline ------------------------------------------------------------------------
POWERSET = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]], np.float32)


def l2(v):
    return v / max(float(np.sqrt(np.dot(v, v))), 1e-12)


def cosine_distance(a, b):
    sa, sb = float(np.dot(a, a)), float(np.dot(b, b))
    if not (sa > 0 and sb > 0):
        return float("inf")
    sim = float(np.dot(a, b)) / (np.sqrt(sa) * np.sqrt(sb))
    return 2.0 if sim <= -1 else 1.0 - min(sim, 1.0)


def embed(emb_net, chunk, mask):
    waveform = torch.zeros(3, CHUNK)
    waveform[0] = torch.tensor(chunk)
    m = torch.zeros(3, FRAMES)
    m[0] = torch.tensor(mask)
    return emb_net(waveform, m)[0].numpy()


def reference_pipeline(seg_net, emb_net, samples, known=None):
    """The online pipeline with the default configuration (chunks of 10 s, thresholds 0.84 / 0.56)."""
    speakers = {}            # id -> [main embedding, history]
    order = []
    next_id = 1
    if known:
        for sid, e in known.items():
            speakers[sid] = [l2(np.asarray(e, np.float32)), []]
            order.append(sid)
    segments = []
    for start in range(0, len(samples), CHUNK):
        chunk = np.zeros(CHUNK, np.float32)
        piece = samples[start:start + CHUNK]
        chunk[:len(piece)] = piece
        offset = start / SR
        scores = seg_net(torch.tensor(chunk)[None, None, :])[0].numpy()
        track = POWERSET[np.argmax(scores, axis=1)]              # first of ties, like the C++ loop
        single = track.sum(axis=1) < 2
        masks = [np.where(single, track[:, s], 0).astype(np.float32) for s in range(3)]
        activity = track.sum(axis=0)
        ids = [""] * 3
        embs = []
        for s in range(3):
            e = embed(emb_net, chunk, masks[s]) if masks[s].sum() >= 10 else np.zeros(EMB_DIM, np.float32)
            embs.append(e)
            if activity[s] > 10 and np.all(np.isfinite(e)) and np.sqrt(np.dot(e, e)) > 0.1:
                en = l2(e)
                best, best_d = None, float("inf")
                for sid in sorted(speakers):                   # the database walks its identifiers sorted as text
                    d = cosine_distance(en, speakers[sid][0])
                    if d < best_d:
                        best, best_d = sid, d
                speech = float(np.float32(activity[s]) * np.float32(FRAME_SECONDS))
                if best is not None and best_d < 0.84:
                    ids[s] = best
                    if best_d < 0.56:
                        main, history = speakers[best]
                        history.append(en)
                        mean = l2(np.mean(history, axis=0))
                        speakers[best][0] = l2(0.9 * mean + 0.1 * en)
                elif speech >= 1.0:
                    sid = str(next_id)
                    next_id += 1
                    speakers[sid] = [en, [en]]
                    ids[s] = sid
        turns = []
        for s in range(3):
            if not ids[s]:
                continue
            open_, a = False, 0
            for f in range(FRAMES + 1):
                if f < FRAMES:
                    other = any(track[f, o] > 0.3 for o in range(3) if o != s)
                    active = track[f, s] > (0.15 if other else 0.3)
                else:
                    active = False
                if active and not open_:
                    open_, a = True, f
                elif not active and open_:
                    open_ = False
                    st, en_t = a * FRAME_SECONDS + offset, f * FRAME_SECONDS + offset
                    if en_t - st >= 1.0:
                        turns.append({"speakerId": ids[s], "startFrame": a, "endFrame": f, "chunkOffset": offset,
                                      "startTimeSeconds": st, "endTimeSeconds": en_t})
        turns.sort(key=lambda t: t["startTimeSeconds"])
        segments += turns
    return segments, {sid: v[0].tolist() for sid, v in speakers.items()}


def array_entry(a):
    a = np.asarray(a, np.float32)
    return {"shape": list(a.shape), "values": [float(v) for v in a.reshape(-1)]}


def main():
    os.makedirs(OUT, exist_ok=True)
    seg_net, emb_net = Segmentation(), Embedding()
    pcm = synthesize()
    write_flac(pcm, os.path.join(OUT, "three_voices.flac"))
    samples = pcm.astype(np.float32) / 32768.0

    text, weights = segmentation_program(seg_net)
    write_model_folder(os.path.join(OUT, "pyannote_segmentation.mlmodelc"), text, weights)
    text, weights = embedding_program(emb_net)
    write_model_folder(os.path.join(OUT, "wespeaker_v2.mlmodelc"), text, weights)

    segments, database = reference_pipeline(seg_net, emb_net, samples)

    # Each voice's embedding from a solo stretch of the first chunk (A, B) or the second (C).
    voice_embeddings = {}
    for name, (start, end) in {"A": (0.5, 4.0), "B": (4.6, 8.2), "C": (12.6, 15.0)}.items():
        base = 0 if end <= 10 else CHUNK
        chunk = np.zeros(CHUNK, np.float32)
        piece = samples[base:base + CHUNK]
        chunk[:len(piece)] = piece
        mask = np.zeros(FRAMES, np.float32)
        a, b = int((start - base / SR) / FRAME_SECONDS) + 3, int((end - base / SR) / FRAME_SECONDS) - 3
        mask[a:b] = 1
        voice_embeddings[name] = embed(emb_net, chunk, mask).tolist()
    names = list(voice_embeddings)
    for i in range(3):
        for j in range(i + 1, 3):
            d = cosine_distance(np.array(voice_embeddings[names[i]]), np.array(voice_embeddings[names[j]]))
            print(f"distance {names[i]}-{names[j]}: {d:.3f}")

    # The known-speaker run: voice A enrolled as "alice".
    known_segments, _ = reference_pipeline(seg_net, emb_net, samples, {"alice": voice_embeddings["A"]})

    # Model checks on the first chunk: segmentation scores at a few frames, and one embedding.
    chunk = samples[:CHUNK]
    scores = seg_net(torch.tensor(chunk)[None, None, :])[0].numpy()
    check_frames = [0, 50, 100, 300, 500, 588]
    mask = np.zeros(FRAMES, np.float32)
    mask[40:200] = 1
    reference = {
        "sampleRate": SR, "durationSeconds": DURATION, "frameSeconds": FRAME_SECONDS,
        "score": [{"voice": v, "start": s, "end": e} for v, s, e in SCORE],
        "segments": segments,
        "knownSpeakerSegments": known_segments,
        "speakerDatabase": database,
        "voiceEmbeddings": voice_embeddings,
        "segmentationCheck": {"frames": check_frames, "scores": [scores[f].tolist() for f in check_frames],
                              "argmax": np.argmax(scores, axis=1).tolist()},
        "embeddingCheck": {"maskStart": 40, "maskEnd": 200, "embedding": embed(emb_net, chunk, mask)[:16].tolist()},
    }
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, indent=1)
    for s in segments:
        print(f"{s['speakerId']}: {s['startTimeSeconds']:.3f} - {s['endTimeSeconds']:.3f}")


if __name__ == "__main__":
    main()

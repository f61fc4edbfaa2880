#!/usr/bin/python3
"""Writes a small Parakeet-shaped model set for the recogniser's tests.

The four compiled models have the real feature names, shapes and data types of the Parakeet
TDT models (audio window [1, 240000] -> "mel" [1, 128, 1501] -> "encoder" [1, 1024, 188];
prediction network with [2, 1, 640] recurrent state; joint network deciding one token id, its
probability and a duration index), but are tiny inside:

  Preprocessor   linear-frequency log power of 320-sample windows every 160 samples at the 128
                 frequencies k * 50 Hz (k = 1..128).
  Encoder        mean of every 8 mel frames (80 ms), rectified, projected to 1024 features by a
                 matrix with orthonormal columns; the valid length follows three stride-2 steps.
  Decoder        an element-wise two-layer recurrence over an 8-wide token embedding.
  JointDecision  projects the encoder step back to the 128 band energies: the band of a token's
                 tone makes that token win, a second tone picks the duration; a weak term from
                 the prediction network's projection makes probabilities depend on the history.

Test audio is written as a score: for each encoder frame (1280 samples) that holds a token, a
tone at the token's band and a tone at the band of its duration; silence elsewhere (blank,
advancing one frame). The tests synthesise the audio from the score with the same formula.

Besides the model folder (parakeet-tdt-0.6b-v3-coreml/) the script writes scores.json: the
scores of three recordings (5 s, 15 s and 70 s) and, for each, the tokens, frames and
probabilities that an independent NumPy run of the same networks and greedy token-and-duration
decoding gives.

Run with Debian's interpreter: /usr/bin/python3 tools/parakeet/make_parakeet_fixtures.py [OUT]
(default tests/fixtures/parakeet).
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "parakeet")

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402

rng = np.random.default_rng(4_2026)

WINDOW = 240000
HOP, WIN, BANDS = 160, 320, 128
MEL_FRAMES = WINDOW // HOP + 1          # 1501
FRAME = 1280                            # samples per encoder frame
ENC_FRAMES = 188
D_MODEL, D_PRED = 1024, 640
BLANK = 8192
VOCAB = 8192
EMBED = 8
EPS = 1e-6
BLANK_BIAS = 2.0
DUR_BIAS = 1.0                          # duration index 1 wins when no duration tone sounds
DEC_SCALE = 0.002                       # strength of the prediction network in the joint
DURATION_AMPLITUDE = 0.1
SILENCE = float(np.log(np.float32(0) + np.float32(EPS)))   # log power of a silent window

# Pieces used by the recordings (id, piece); "\u2581" marks the start of a word.
WORDS = {
    "the": ["\u2581the"], "quick": ["\u2581qu", "ick"], "brown": ["\u2581brown"], "fox": ["\u2581fox"],
    "jumps": ["\u2581jump", "s"], "over": ["\u2581over"], "lazy": ["\u2581la", "zy"], "dog": ["\u2581dog"],
    "hello": ["\u2581hel", "lo"], "world": ["\u2581world"], "speech": ["\u2581spe", "ech"],
    "on": ["\u2581on"], "this": ["\u2581this"], "device": ["\u2581de", "vi", "ce"], "is": ["\u2581is"],
    "fast": ["\u2581fast"], "and": ["\u2581and"], "private": ["\u2581pri", "vate"], "today": ["\u2581to", "day"],
    "we": ["\u2581we"], "test": ["\u2581test"], "long": ["\u2581long"], "audio": ["\u2581au", "dio"],
    "in": ["\u2581in"], "chunks": ["\u2581chunk", "s"], ".": ["."], "?": ["?"], "!": ["!"],
}
SENTENCE_FINAL = {".": 7883, "?": 7952, "!": 7948}

pieces = sorted({p for ps in WORDS.values() for p in ps} - set(SENTENCE_FINAL))
piece_ids = {}
free_ids = [i for i in rng.permutation(np.arange(300, 7800)).tolist()]
for p in pieces:
    piece_ids[p] = int(free_ids.pop())
piece_ids.update(SENTENCE_FINAL)
SLOTS = sorted(piece_ids, key=lambda p: piece_ids[p])     # token slot -> piece
assert len(SLOTS) <= 50
TOKEN_BAND = {p: 4 + 2 * i for i, p in enumerate(SLOTS)}  # bands 4..102 (200 Hz .. 5.1 kHz)
DURATION_BAND = [112 + 3 * d for d in range(5)]           # bands 112..124


def vocabulary():
    vocab = {}
    for i in range(VOCAB):
        vocab[str(i)] = f"<unused{i}>"
    for p, i in piece_ids.items():
        vocab[str(i)] = p
    return vocab


# --- weights ---------------------------------------------------------------------------------
def f16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


n = np.arange(WIN)
k = np.arange(1, BANDS + 1)
W_PRE = f16(np.concatenate([np.cos(2 * np.pi * np.outer(k, n) / WIN), np.sin(2 * np.pi * np.outer(k, n) / WIN)]))
Q, _ = np.linalg.qr(rng.standard_normal((D_MODEL, BANDS)))
Q = f16(Q)                                                   # [1024, 128], orthonormal columns
EMB = f16(rng.uniform(-1, 1, (VOCAB + 1, EMBED)))
W_EMB = f16(rng.uniform(-1, 1, (D_PRED, EMBED)))
V2 = f16(rng.uniform(0.5, 1.5, D_PRED))
W_ENC = Q.T.copy()                                           # [128, 1024]
W_DEC = f16(rng.uniform(-DEC_SCALE, DEC_SCALE, (BANDS, D_PRED)))
S = len(SLOTS) + 1                                           # token slots and the blank
W_SLOT = np.zeros((S, BANDS), np.float32)
for i, p in enumerate(SLOTS):
    W_SLOT[i, TOKEN_BAND[p] - 1] = 1.0
B_SLOT = np.zeros(S, np.float32)
B_SLOT[S - 1] = BLANK_BIAS
SLOT_TOKEN = np.array([piece_ids[p] for p in SLOTS] + [BLANK], np.int32)
W_DUR = np.zeros((5, BANDS), np.float32)
for d in range(5):
    W_DUR[d, DURATION_BAND[d] - 1] = 1.0
B_DUR = np.zeros(5, np.float32)
B_DUR[1] = DUR_BIAS


# --- the four models -------------------------------------------------------------------------
def write_model(folder, name, program, params, outputs):
    write_model_folder(os.path.join(folder, name + ".mlmodelc"), program.text(params, outputs), program.weights)


def preprocessor(folder):
    p = Program(opset="ios17")
    fp = lambda shape: ttype("fp32", shape)
    p.op(fp([1, WINDOW + 2 * HOP]), "padded", "pad", x="audio_signal", pad=p.ints([0, 0, HOP, HOP]),
         mode=p.string("constant"), constant_val=p.float_(0.0))
    p.op(fp([1, MEL_FRAMES, WIN]), "windows", "sliding_windows", x="padded", axis=p.int_(1), size=p.int_(WIN), stride=p.int_(HOP))
    p.weight("basis", W_PRE, "fp16")
    p.op(fp([2 * BANDS, WIN]), "basis_cast", "cast", x="basis", dtype=p.string("fp32"))
    p.op(fp([1, MEL_FRAMES, 2 * BANDS]), "proj", "linear", x="windows", weight="basis_cast")
    p.op(fp([1, MEL_FRAMES, 2 * BANDS]), "sq", "mul", x="proj", y="proj")
    p.op(fp([1, MEL_FRAMES, 2, BANDS]), "sq4", "reshape", x="sq", shape=p.ints([1, MEL_FRAMES, 2, BANDS]))
    p.op(fp([1, MEL_FRAMES, BANDS]), "power", "reduce_sum", x="sq4", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(fp([1, MEL_FRAMES, BANDS]), "log_power", "log", x="power", epsilon=p.float_(EPS))
    p.op(fp([1, BANDS, MEL_FRAMES]), "mel", "transpose", x="log_power", perm=p.ints([0, 2, 1]))
    p.op(ttype("int32", [1]), "frames", "floor_div", x="audio_length", y=p.int_(HOP))
    p.op(ttype("int32", [1]), "mel_length", "add", x="frames", y=p.int_(1))
    write_model(folder, "Preprocessor", p,
                [f"{fp([1, WINDOW])} audio_signal", f"{ttype('int32', [1])} audio_length"], ["mel", "mel_length"])


def encoder(folder):
    p = Program(opset="ios17")
    fp = lambda shape: ttype("fp32", shape)
    p.op(fp([1, BANDS, ENC_FRAMES * 8]), "mel_pad", "pad", x="mel", pad=p.ints([0, 0, 0, 0, 0, ENC_FRAMES * 8 - MEL_FRAMES]),
         mode=p.string("constant"), constant_val=p.float_(SILENCE))
    p.op(fp([1, BANDS, ENC_FRAMES, 8]), "groups", "reshape", x="mel_pad", shape=p.ints([1, BANDS, ENC_FRAMES, 8]))
    p.op(fp([1, BANDS, ENC_FRAMES]), "mean", "reduce_mean", x="groups", axes=p.ints([3]), keep_dims=p.bool_(False))
    p.op(fp([1, BANDS, ENC_FRAMES]), "energy", "relu", x="mean")
    p.op(fp([1, ENC_FRAMES, BANDS]), "energy_t", "transpose", x="energy", perm=p.ints([0, 2, 1]))
    p.weight("lift", Q, "fp16")
    p.op(fp([D_MODEL, BANDS]), "lift_cast", "cast", x="lift", dtype=p.string("fp32"))
    p.op(fp([1, ENC_FRAMES, D_MODEL]), "hidden", "linear", x="energy_t", weight="lift_cast")
    p.op(fp([1, D_MODEL, ENC_FRAMES]), "encoder", "transpose", x="hidden", perm=p.ints([0, 2, 1]))
    length = "mel_length"
    for step in range(3):
        p.op(ttype("int32", [1]), f"len_m{step}", "sub", x=length, y=p.int_(1))
        p.op(ttype("int32", [1]), f"len_h{step}", "floor_div", x=f"len_m{step}", y=p.int_(2))
        length = p.op(ttype("int32", [1]), f"len_{step}" if step < 2 else "encoder_length", "add", x=f"len_h{step}", y=p.int_(1))
    write_model(folder, "Encoder", p, [f"{fp([1, BANDS, MEL_FRAMES])} mel", f"{ttype('int32', [1])} mel_length"],
                ["encoder", "encoder_length"])


def decoder(folder):
    p = Program(opset="ios17")
    fp = lambda shape: ttype("fp32", shape)
    p.weight("embedding", EMB, "fp16")
    p.op(fp([VOCAB + 1, EMBED]), "embedding_cast", "cast", x="embedding", dtype=p.string("fp32"))
    p.op(fp([1, 1, EMBED]), "embedded", "gather", x="embedding_cast", indices="targets", axis=p.int_(0))
    p.op(fp([1, EMBED]), "embedded2", "reshape", x="embedded", shape=p.ints([1, EMBED]))
    p.weight("w_emb", W_EMB, "fp16")
    p.op(fp([D_PRED, EMBED]), "w_emb_cast", "cast", x="w_emb", dtype=p.string("fp32"))
    p.op(fp([1, D_PRED]), "x1", "linear", x="embedded2", weight="w_emb_cast")
    for layer in range(2):
        for s in ("h", "c"):
            p.op(fp([1, D_PRED]), f"{s}{layer}", "slice_by_index", x=f"{s}_in", begin=p.ints([layer, 0, 0]),
                 end=p.ints([layer + 1, 1, D_PRED]), squeeze_mask=p.bools([True, False, False]))
    p.op(fp([1, D_PRED]), "t1", "tanh", x="x1")
    p.op(fp([1, D_PRED]), "c0h", "mul", x="c0", y=p.float_(0.5))
    p.op(fp([1, D_PRED]), "c0n", "add", x="c0h", y="t1")
    p.op(fp([1, D_PRED]), "h0n", "tanh", x="c0n")
    p.weight("v2", V2, "fp16")
    p.op(fp([D_PRED]), "v2_cast", "cast", x="v2", dtype=p.string("fp32"))
    p.op(fp([1, D_PRED]), "x2", "mul", x="h0n", y="v2_cast")
    p.op(fp([1, D_PRED]), "t2", "tanh", x="x2")
    p.op(fp([1, D_PRED]), "c1h", "mul", x="c1", y=p.float_(0.5))
    p.op(fp([1, D_PRED]), "c1n", "add", x="c1h", y="t2")
    p.op(fp([1, D_PRED]), "h1n", "tanh", x="c1n")
    p.op(fp([2, 1, D_PRED]), "h_out", "stack", values="(h0n, h1n)", axis=p.int_(0))
    p.op(fp([2, 1, D_PRED]), "c_out", "stack", values="(c0n, c1n)", axis=p.int_(0))
    p.op(fp([1, D_PRED, 1]), "decoder", "reshape", x="h1n", shape=p.ints([1, D_PRED, 1]))
    write_model(folder, "Decoder", p,
                [f"{ttype('int32', [1, 1])} targets", f"{ttype('int32', [1])} target_length",
                 f"{fp([2, 1, D_PRED])} h_in", f"{fp([2, 1, D_PRED])} c_in"],
                ["decoder", "h_out", "c_out"])


def joint(folder):
    p = Program(opset="ios17")
    fp = lambda shape: ttype("fp32", shape)
    p.op(fp([1, D_MODEL]), "enc", "reshape", x="encoder_step", shape=p.ints([1, D_MODEL]))
    p.op(fp([1, D_PRED]), "dec", "reshape", x="decoder_step", shape=p.ints([1, D_PRED]))
    p.weight("w_enc", W_ENC, "fp16")
    p.op(fp([BANDS, D_MODEL]), "w_enc_cast", "cast", x="w_enc", dtype=p.string("fp32"))
    p.weight("w_dec", W_DEC, "fp16")
    p.op(fp([BANDS, D_PRED]), "w_dec_cast", "cast", x="w_dec", dtype=p.string("fp32"))
    p.op(fp([1, BANDS]), "from_enc", "linear", x="enc", weight="w_enc_cast")
    p.op(fp([1, BANDS]), "from_dec", "linear", x="dec", weight="w_dec_cast")
    p.op(fp([1, BANDS]), "z", "add", x="from_enc", y="from_dec")
    p.op(fp([1, BANDS]), "a", "relu", x="z")
    p.weight("w_slot", W_SLOT)
    p.weight("b_slot", B_SLOT)
    p.op(fp([1, S]), "slot_logits", "linear", x="a", weight="w_slot", bias="b_slot")
    p.op(fp([1, S]), "slot_probs", "softmax", x="slot_logits", axis=p.int_(-1))
    p.op(fp([1]), "best_prob", "reduce_max", x="slot_probs", axes=p.ints([-1]), keep_dims=p.bool_(False))
    p.op(ttype("int32", [1]), "best_slot", "reduce_argmax", x="slot_logits", axis=p.int_(-1), keep_dims=p.bool_(False))
    p.weight("slot_token", SLOT_TOKEN, "int32")
    p.op(ttype("int32", [1]), "best_token", "gather", x="slot_token", indices="best_slot", axis=p.int_(0))
    p.op(ttype("int32", [1, 1, 1]), "token_id", "reshape", x="best_token", shape=p.ints([1, 1, 1]))
    p.op(fp([1, 1, 1]), "token_prob", "reshape", x="best_prob", shape=p.ints([1, 1, 1]))
    p.weight("w_dur", W_DUR)
    p.weight("b_dur", B_DUR)
    p.op(fp([1, 5]), "dur_logits", "linear", x="a", weight="w_dur", bias="b_dur")
    p.op(ttype("int32", [1]), "best_dur", "reduce_argmax", x="dur_logits", axis=p.int_(-1), keep_dims=p.bool_(False))
    p.op(ttype("int32", [1, 1, 1]), "duration", "reshape", x="best_dur", shape=p.ints([1, 1, 1]))
    write_model(folder, "JointDecision", p, [f"{fp([1, D_MODEL, 1])} encoder_step", f"{fp([1, D_PRED, 1])} decoder_step"],
                ["token_id", "token_prob", "duration"])


# --- scores and synthesis --------------------------------------------------------------------
def make_score(frames, text, seed):
    """Token events (frame, piece, duration index, amplitude) and blank jumps (frame, duration
    index) for the words of `text`, ending in at least one second of silence."""
    r = np.random.default_rng(seed)
    events, jumps = [], []
    f = 3
    limit = frames - 14
    words = text.split()
    for w in words:
        ps = WORDS[w]
        if f + 3 * len(ps) + 2 > limit:
            break
        for piece in ps:
            d = int(r.integers(1, 4))
            amplitude = round(float(r.uniform(0.06, 0.3)), 3)
            events.append({"frame": f, "piece": piece, "token": piece_ids[piece], "duration": d, "amplitude": amplitude})
            f += d
        gap = int(r.integers(0, 3))
        if gap and r.random() < 0.3:
            d = gap + 1
            jumps.append({"frame": f, "duration": d})
            f += d
        else:
            f += gap
    return events, jumps


def synthesise(samples, events, jumps):
    x = np.zeros(samples, np.float64)
    def tone(start, band, amplitude):
        idx = np.arange(start, min(start + FRAME, samples))
        x[idx] += amplitude * np.sin(2 * np.pi * ((band * idx) % WIN) / WIN)
    for e in events:
        tone(e["frame"] * FRAME, TOKEN_BAND[e["piece"]], e["amplitude"])
        tone(e["frame"] * FRAME, DURATION_BAND[e["duration"]], DURATION_AMPLITUDE)
    for j in jumps:
        tone(j["frame"] * FRAME, DURATION_BAND[j["duration"]], DURATION_AMPLITUDE)
    return x.astype(np.float32)


# --- NumPy reference of the four networks and of greedy decoding ---------------------------------
def ref_features(audio):
    """Encoder frames of `audio` (any length, zero-padded to whole frames), as band energies."""
    frames = int(np.ceil(len(audio) / FRAME))
    padded = np.concatenate([np.zeros(HOP, np.float32), audio, np.zeros(frames * FRAME - len(audio) + HOP, np.float32)])
    mel_count = frames * FRAME // HOP + 1
    idx = np.arange(mel_count)[:, None] * HOP + np.arange(WIN)[None, :]
    proj = padded[idx] @ W_PRE.T
    power = (proj * proj).reshape(mel_count, 2, BANDS).sum(axis=1)
    logp = np.log(power + EPS)
    logp = logp[: frames * 8]
    energy = np.maximum(logp.reshape(frames, 8, BANDS).mean(axis=1), 0.0)
    return (energy @ Q.T) @ W_ENC.T        # what the joint's encoder branch sees


def ref_predict(token, h, c):
    x1 = EMB[token] @ W_EMB.T
    c0 = 0.5 * c[0] + np.tanh(x1)
    h0 = np.tanh(c0)
    c1 = 0.5 * c[1] + np.tanh(h0 * V2)
    h1 = np.tanh(c1)
    return h1, np.stack([h0, h1]), np.stack([c0, c1])


def ref_joint(enc, proj):
    a = np.maximum(enc + W_DEC @ proj, 0.0)
    logits = W_SLOT @ a + B_SLOT
    probs = np.exp(logits - logits.max())
    probs /= probs.sum()
    slot = int(np.argmax(logits))
    dur = int(np.argmax(W_DUR @ a + B_DUR))
    return int(SLOT_TOKEN[slot]), float(probs[slot]), dur


def ref_decode(enc_frames, length):
    h = np.zeros((2, D_PRED), np.float32)
    c = np.zeros((2, D_PRED), np.float32)
    proj, h, c = ref_predict(BLANK, h, c)
    tokens = []
    t, last_frame, count = 0, -1, 0
    while t < length:
        tok, prob, d = ref_joint(enc_frames[t], proj)
        f = t
        t += (d if d else 1) if tok == BLANK else (d if d else (1 if f == last_frame else 0))
        while tok == BLANK and t < length:
            tok, prob, d = ref_joint(enc_frames[t], proj)
            f = t
            t += 1 if (tok == BLANK and d == 0) else d
        if tok == BLANK:
            break
        tokens.append({"token": tok, "frame": f, "probability": prob})
        proj, h, c = ref_predict(tok, h, c)
        if t >= length:
            break
        if f == last_frame:
            count += 1
            if count >= 10:
                t, last_frame, count = min(t + 1, length - 1), -1, 0
        else:
            last_frame, count = f, 1
    return tokens


def recording(name, seconds, text, seed):
    samples = int(seconds * 16000)
    frames = int(np.ceil(samples / FRAME))
    events, jumps = make_score(frames, text, seed)
    audio = synthesise(samples, events, jumps)
    enc = ref_features(audio)
    audio_frames = frames
    tokens = ref_decode(enc, audio_frames)
    expected_text = "".join(p for p in (t["token"] for t in tokens) for p in [vocab_map[p]]).replace("\u2581", " ").strip()
    return {"name": name, "samples": samples, "events": events, "jumps": jumps, "text": expected_text, "tokens": tokens}


vocab_map = {i: p for p, i in piece_ids.items()}

if __name__ == "__main__":
    folder = os.path.join(OUT, "parakeet-tdt-0.6b-v3-coreml")
    os.makedirs(folder, exist_ok=True)
    preprocessor(folder)
    encoder(folder)
    decoder(folder)
    joint(folder)
    with open(os.path.join(folder, "parakeet_vocab.json"), "w") as f:
        json.dump(vocabulary(), f, ensure_ascii=False)
    sentences = ("hello world . speech on this device is fast and private . the quick brown fox jumps over the lazy dog ! "
                 "today we test long audio in chunks ? ")
    recordings = [
        recording("five_seconds", 5.0, "hello world . speech on this device", 11),
        recording("fifteen_seconds", 15.0, sentences, 12),
        recording("seventy_seconds", 70.0, sentences * 6, 13),
    ]
    score = {
        "sampleRate": 16000, "frameSamples": FRAME, "windowSamples": WIN, "durationAmplitude": DURATION_AMPLITUDE,
        "tokenBands": {str(piece_ids[p]): b for p, b in TOKEN_BAND.items()}, "durationBands": DURATION_BAND,
        "recordings": recordings,
    }
    with open(os.path.join(OUT, "scores.json"), "w") as f:
        json.dump(score, f, indent=1, ensure_ascii=False)
        f.write("\n")
    for r in recordings:
        print(r["name"], len(r["tokens"]), "tokens:", r["text"][:100])

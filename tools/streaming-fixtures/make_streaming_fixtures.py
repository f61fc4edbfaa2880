#!/usr/bin/python3
"""Writes small end-of-utterance streaming models and a test recording for the streaming tests.

For each chunk size (160ms, 320ms, 1600ms) a folder with "streaming_encoder.mlmodelc",
"decoder.mlmodelc", "joint_decision.mlmodelc" and "vocab.json" that carry the real feature
names, shapes and data types (encoder caches [17, 1, 70, 512] and [17, 1, 512, 8], feature
pre-cache [1, 128, 16 or 9], int32 lengths; LSTM-sized prediction state [1, 1, 640]; a joint
network that picks the token id itself; end of utterance 1024, blank 1026), but tiny inside:

  streaming_encoder  band energies relu(log-mel / 8 + 1) averaged over groups of mel frames
                     (4 for 160ms, 8 otherwise, so the valid frames tile the chunk's shift),
                     copied into 512 channels; the last channel is an end-of-utterance flag
                     set once the marker band (34) has sounded, carried between chunks in
                     cache_last_time[*, 0, 0, 0]. new_pre_cache is the chunk's last mel frames,
                     new_cache_last_channel_len counts valid frames up to 70.
  decoder            one-hot embedding of the last token (32 wide), c = c / 2 + embedding,
                     h = tanh(c); "decoder" is h.
  joint_decision     a token wins where its band sounds (bands 44, 50, ... 122), unless it was
                     the last token; blank otherwise; end of utterance while the flag is set.

The recording utterance.wav (16-bit, 16 kHz) holds a sentence spoken as one tone per piece,
then the marker tone and silence. reference.json holds, per chunk size, what an independent
NumPy run of the same features, networks, greedy decoding and end-of-utterance debounce gives
for it: the token ids, the final text, the chunk at which the end of utterance is confirmed.

Run with Debian's interpreter: /usr/bin/python3 tools/streaming-fixtures/make_streaming_fixtures.py [OUT]
(default tests/fixtures/streaming).
"""

import json
import os
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "streaming")

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
sys.path.insert(0, HERE)
from mlprogram import Program, ttype, write_model_folder  # noqa: E402
import nemo_mel  # noqa: E402

rng = np.random.default_rng(16_2026)

SR = 16000
BANDS, WIDTH, LAYERS, CONTEXT, CONV = 128, 512, 17, 70, 8
HIDDEN, EMBED = 640, 32
EOU, BLANK = 1024, 1026
MARK_BAND = 34
TOKEN_BANDS = [44 + 6 * i for i in range(14)]
SIZES = {  # name: chunkSamples, melFrames, validOutputLen, preCacheSize, shiftSamples, group
    "160ms": (2560, 17, 2, 16, 1280, 4),
    "320ms": (10080, 64, 4, 9, 5120, 8),
    "1600ms": (50928, 320, 20, 9, 25600, 8),
}

WORDS = [["\u2581hel", "lo"], ["\u2581world"], ["\u2581this"], ["\u2581is"], ["\u2581stream", "ing"], ["\u2581spe", "ech"]]
PIECES = [p for w in WORDS for p in w]
SLOT_PIECES = sorted(set(PIECES))
assert len(SLOT_PIECES) <= len(TOKEN_BANDS)
ids = rng.permutation(np.arange(10, 1000))[: len(SLOT_PIECES)]
PIECE_ID = {p: int(i) for p, i in zip(SLOT_PIECES, ids)}
NS = len(SLOT_PIECES)
S = NS + 2                                  # token slots, blank, end of utterance
SLOT_TOKEN = np.array([PIECE_ID[p] for p in SLOT_PIECES] + [BLANK, EOU], np.int32)
SLOT_BAND = {i: TOKEN_BANDS[i] for i in range(NS)}

# Joint weights
W_E = np.zeros((S, BANDS), np.float32)
for i in range(NS):
    W_E[i, SLOT_BAND[i]] = 10.0
B_J = np.zeros(S, np.float32)
B_J[NS] = 2.0                               # blank
B_J[NS + 1] = -3.0                          # end of utterance without the flag
W_D = np.zeros((S, EMBED), np.float32)
for i in range(NS):
    W_D[i, i] = -200.0                      # the last token does not repeat
W_F = np.zeros((S, 1), np.float32)
W_F[NS + 1, 0] = 8.0
SUPPRESS_FROM = 0.6
# Decoder embedding: one-hot of the token's slot; blank and end of utterance embed as zeros.
EMB = np.zeros((BLANK + 1, EMBED), np.float32)
for i in range(NS):
    EMB[SLOT_TOKEN[i], i] = 1.0


def vocabulary():
    vocab = {str(i): f"<u{i}>" for i in range(1024)}
    for p, i in PIECE_ID.items():
        vocab[str(i)] = p
    vocab["1024"] = "<EOU>"
    vocab["1025"] = "<EOB>"
    return vocab


# --- models ------------------------------------------------------------------------------------
def fp(shape):
    return ttype("fp32", shape)


def i32(shape):
    return ttype("int32", shape)


def encoder(folder, size):
    chunk, F, valid, pre, shift, g = SIZES[size]
    T = F // g
    p = Program(opset="ios17")
    p.op(fp([1, BANDS, F]), "scaled", "mul", x="audio_signal", y=p.float_(0.125))
    p.op(fp([1, BANDS, F]), "lifted", "add", x="scaled", y=p.float_(1.0))
    p.op(fp([1, BANDS, F]), "energy", "relu", x="lifted")
    p.op(fp([1, BANDS, T * g]), "trimmed", "slice_by_index", x="energy", begin=p.ints([0, 0, 0]), end=p.ints([1, BANDS, T * g]))
    p.op(fp([1, BANDS, T, g]), "grouped", "reshape", x="trimmed", shape=p.ints([1, BANDS, T, g]))
    p.op(fp([1, BANDS, T]), "bands", "reduce_mean", x="grouped", axes=p.ints([3]), keep_dims=p.bool_(False))
    p.op(fp([1, 1, T]), "marker", "slice_by_index", x="bands", begin=p.ints([0, MARK_BAND, 0]), end=p.ints([1, MARK_BAND + 1, T]))
    p.op(fp([1, 1, T]), "marker_off", "sub", x="marker", y=p.float_(0.3))
    p.op(fp([1, 1, T]), "marker_gain", "mul", x="marker_off", y=p.float_(4.0))
    p.op(fp([1, 1, T]), "marker_on", "clip", x="marker_gain", alpha=p.float_(0.0), beta=p.float_(1.0))
    p.op(fp([1, 1, T]), "marker_sum", "cumsum", x="marker_on", axis=p.int_(2))
    p.op(fp([1, 1, 1, 1]), "flag_in4", "slice_by_index", x="cache_last_time", begin=p.ints([0, 0, 0, 0]), end=p.ints([1, 1, 1, 1]))
    p.op(fp([1, 1, 1]), "flag_in", "reshape", x="flag_in4", shape=p.ints([1, 1, 1]))
    p.op(fp([1, 1, T]), "flag_raw", "add", x="marker_sum", y="flag_in")
    p.op(fp([1, 1, T]), "flag", "clip", x="flag_raw", alpha=p.float_(0.0), beta=p.float_(1.0))
    p.op(fp([1, 127, T]), "bands_head", "slice_by_index", x="bands", begin=p.ints([0, 0, 0]), end=p.ints([1, 127, T]))
    p.op(fp([1, WIDTH, T]), "encoded_output", "concat", values="(bands, bands, bands, bands_head, flag)", axis=p.int_(1),
         interleave=p.bool_(False))
    p.op(fp([1, 1, 1]), "flag_end3", "slice_by_index", x="flag", begin=p.ints([0, 0, valid - 1]), end=p.ints([1, 1, valid]))
    p.op(fp([1, 1, 1, 1]), "flag_end", "reshape", x="flag_end3", shape=p.ints([1, 1, 1, 1]))
    mask = np.ones((1, 1, WIDTH, CONV), np.float32)
    mask[0, 0, 0, 0] = 0
    onehot = 1 - mask
    p.weight("keep_mask", mask, "fp16")
    p.op(fp([1, 1, WIDTH, CONV]), "keep", "cast", x="keep_mask", dtype=p.string("fp32"))
    p.weight("flag_slot", onehot, "fp16")
    p.op(fp([1, 1, WIDTH, CONV]), "slot", "cast", x="flag_slot", dtype=p.string("fp32"))
    p.op(fp([LAYERS, 1, WIDTH, CONV]), "kept", "mul", x="cache_last_time", y="keep")
    p.op(fp([1, 1, WIDTH, CONV]), "flag_put", "mul", x="slot", y="flag_end")
    p.op(fp([LAYERS, 1, WIDTH, CONV]), "new_cache_last_time", "add", x="kept", y="flag_put")
    p.op(fp([LAYERS, 1, CONTEXT, WIDTH]), "new_cache_last_channel", "identity", x="cache_last_channel")
    p.op(fp([1, BANDS, pre]), "new_pre_cache", "slice_by_index", x="audio_signal", begin=p.ints([0, 0, F - pre]), end=p.ints([1, BANDS, F]))
    p.op(i32([1]), "len_sum", "add", x="cache_last_channel_len", y=p.int_(valid))
    p.op(i32([1]), "new_cache_last_channel_len", "minimum", x="len_sum", y=p.int_(CONTEXT))
    params = [f"{fp([1, BANDS, F])} audio_signal", f"{i32([1])} audio_length", f"{fp([1, BANDS, pre])} pre_cache",
              f"{fp([LAYERS, 1, CONTEXT, WIDTH])} cache_last_channel", f"{fp([LAYERS, 1, WIDTH, CONV])} cache_last_time",
              f"{i32([1])} cache_last_channel_len"]
    outputs = ["encoded_output", "new_pre_cache", "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len"]
    write_model_folder(os.path.join(folder, "streaming_encoder.mlmodelc"), p.text(params, outputs), p.weights)


def decoder(folder):
    p = Program(opset="ios17")
    p.weight("embedding", EMB, "fp16")
    p.op(fp([BLANK + 1, EMBED]), "embedding_cast", "cast", x="embedding", dtype=p.string("fp32"))
    p.op(fp([1, 1, EMBED]), "embedded", "gather", x="embedding_cast", indices="targets", axis=p.int_(0))
    p.op(fp([1, EMBED]), "embedded2", "reshape", x="embedded", shape=p.ints([1, EMBED]))
    p.op(fp([1, HIDDEN]), "lifted", "pad", x="embedded2", pad=p.ints([0, 0, 0, HIDDEN - EMBED]), mode=p.string("constant"),
         constant_val=p.float_(0.0))
    p.op(fp([1, HIDDEN]), "c_prev", "reshape", x="c_in", shape=p.ints([1, HIDDEN]))
    p.op(fp([1, HIDDEN]), "c_half", "mul", x="c_prev", y=p.float_(0.5))
    p.op(fp([1, HIDDEN]), "c_next", "add", x="c_half", y="lifted")
    p.op(fp([1, HIDDEN]), "h_next", "tanh", x="c_next")
    p.op(fp([1, 1, HIDDEN]), "h_out", "reshape", x="h_next", shape=p.ints([1, 1, HIDDEN]))
    p.op(fp([1, 1, HIDDEN]), "c_out", "reshape", x="c_next", shape=p.ints([1, 1, HIDDEN]))
    p.op(fp([1, HIDDEN, 1]), "decoder", "reshape", x="h_next", shape=p.ints([1, HIDDEN, 1]))
    params = [f"{i32([1, 1])} targets", f"{i32([1])} target_length", f"{fp([1, 1, HIDDEN])} h_in", f"{fp([1, 1, HIDDEN])} c_in"]
    write_model_folder(os.path.join(folder, "decoder.mlmodelc"), p.text(params, ["decoder", "h_out", "c_out"]), p.weights)


def joint(folder):
    p = Program(opset="ios17")
    p.op(fp([1, WIDTH]), "enc", "reshape", x="encoder_step", shape=p.ints([1, WIDTH]))
    p.op(fp([1, BANDS]), "bands", "slice_by_index", x="enc", begin=p.ints([0, 0]), end=p.ints([1, BANDS]))
    p.op(fp([1, 1]), "flag", "slice_by_index", x="enc", begin=p.ints([0, WIDTH - 1]), end=p.ints([1, WIDTH]))
    p.op(fp([1, HIDDEN]), "dec", "reshape", x="decoder_step", shape=p.ints([1, HIDDEN]))
    p.op(fp([1, EMBED]), "recent", "slice_by_index", x="dec", begin=p.ints([0, 0]), end=p.ints([1, EMBED]))
    p.op(fp([1, EMBED]), "recent_off", "sub", x="recent", y=p.float_(SUPPRESS_FROM))
    p.op(fp([1, EMBED]), "last", "relu", x="recent_off")
    p.weight("w_e", W_E)
    p.weight("b_j", B_J)
    p.weight("w_d", W_D)
    p.weight("w_f", W_F)
    p.op(fp([1, S]), "from_bands", "linear", x="bands", weight="w_e", bias="b_j")
    p.op(fp([1, S]), "from_last", "linear", x="last", weight="w_d")
    p.op(fp([1, S]), "from_flag", "linear", x="flag", weight="w_f")
    p.op(fp([1, S]), "partial", "add", x="from_bands", y="from_last")
    p.op(fp([1, S]), "logits", "add", x="partial", y="from_flag")
    p.op(i32([1]), "best_slot", "reduce_argmax", x="logits", axis=p.int_(-1), keep_dims=p.bool_(False))
    p.weight("slot_token", SLOT_TOKEN, "int32")
    p.op(i32([1]), "best_token", "gather", x="slot_token", indices="best_slot", axis=p.int_(0))
    p.op(i32([1, 1, 1]), "token_id", "reshape", x="best_token", shape=p.ints([1, 1, 1]))
    params = [f"{fp([1, WIDTH, 1])} encoder_step", f"{fp([1, HIDDEN, 1])} decoder_step"]
    write_model_folder(os.path.join(folder, "joint_decision.mlmodelc"), p.text(params, ["token_id"]), p.weights)


# --- recording ---------------------------------------------------------------------------------
def recording():
    """0.5 s of silence, one 160 ms tone per piece (80 ms apart inside a word, 160 ms between
    words), 160 ms later the 160 ms marker tone, then 2.4 s of silence; 16-bit samples."""
    pieces_at = []
    t = 8000
    for w in WORDS:
        for k, piece in enumerate(w):
            pieces_at.append((t, piece))
            t += 2560 + (1280 if k + 1 < len(w) else 2560)
    marker_at = t
    total = marker_at + 2560 + 38400
    x = np.zeros(total)
    n = np.arange(2560)
    for start, piece in pieces_at:
        f = nemo_mel.CENTRES[SLOT_BAND[SLOT_PIECES.index(piece)]]
        x[start:start + 2560] += 0.1 * np.sin(2 * np.pi * f * n / SR)
    x[marker_at:marker_at + 2560] += 0.1 * np.sin(2 * np.pi * nemo_mel.CENTRES[MARK_BAND] * n / SR)
    pcm = np.round(x * 32767).astype(np.int16)
    return pcm, pieces_at, marker_at


# --- NumPy reference -----------------------------------------------------------------------------
def ref_encoder(chunk, size, flag_in):
    _, F, valid, pre, shift, g = SIZES[size]
    mel = nemo_mel.centred_log_mel(chunk)
    assert mel.shape[1] == F
    T = F // g
    bands = np.maximum(mel * 0.125 + 1.0, 0)[:, : T * g].reshape(BANDS, T, g).mean(axis=2)
    marker = np.clip((bands[MARK_BAND] - 0.3) * 4.0, 0, 1)
    flag = np.clip(np.cumsum(marker) + flag_in, 0, 1)
    return bands, flag, float(flag[valid - 1])


def ref_decoder(token, c):
    c = 0.5 * c + np.pad(EMB[token], (0, HIDDEN - EMBED))
    return np.tanh(c), c


def ref_joint(bands, flag, h):
    last = np.maximum(h[:EMBED] - SUPPRESS_FROM, 0)
    logits = W_E @ bands + B_J + W_D @ last + W_F[:, 0] * flag
    return int(SLOT_TOKEN[int(np.argmax(logits))])


class RefStream:
    def __init__(self, size):
        self.size = size
        self.c = np.zeros(HIDDEN)
        self.last = BLANK
        self.flag = 0.0
        self.tokens = []
        self.total = 0
        self.first_eou = None
        self.eou_chunk = None
        self.chunks = 0
        self.partials = 0

    def chunk(self, samples):
        _, _, valid, _, shift, _ = SIZES[self.size]
        bands, flag, self.flag = ref_encoder(samples, self.size, self.flag)
        emitted, eou = [], False
        for t in range(valid):
            for _ in range(2):
                h, c = ref_decoder(self.last, self.c)
                k = ref_joint(bands[:, t], flag[t], h)
                if k == EOU:
                    eou = True
                    break
                if k == BLANK:
                    break
                emitted.append(k)
                self.last, self.c = k, c
            if eou:
                break
        self.tokens += emitted
        self.partials += 1 if emitted else 0
        self.total += shift
        if not eou or emitted:
            self.first_eou = None
        elif self.first_eou is None:
            self.first_eou = self.total
        if self.first_eou is not None and self.eou_chunk is None and (self.total - self.first_eou) * 1000 // SR >= 1280:
            self.eou_chunk = self.chunks
        self.chunks += 1


def reference(audio, size):
    chunk, _, _, _, shift, _ = SIZES[size]
    s = RefStream(size)
    buf = audio
    while len(buf) >= chunk:
        s.chunk(buf[:chunk])
        buf = buf[shift:]
    while len(buf):
        last = len(buf) <= chunk
        s.chunk(np.concatenate([buf[:chunk], np.zeros(max(0, chunk - len(buf)))]))
        buf = buf[0:0] if last else buf[shift:]
    vocab = vocabulary()
    text = "".join(vocab[str(t)] for t in s.tokens).replace("\u2581", " ").strip(" \t")
    return {"tokenIds": s.tokens, "text": text, "eouConfirmedAtChunk": s.eou_chunk, "chunks": s.chunks,
            "partialCallbacks": s.partials}


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    pcm, pieces_at, marker_at = recording()
    with wave.open(os.path.join(OUT, "utterance.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())
    audio = pcm.astype(np.float64) / 32768.0
    sentence = "".join(PIECES).replace("\u2581", " ").strip()
    refs = {}
    for size in SIZES:
        folder = os.path.join(OUT, size)
        os.makedirs(folder, exist_ok=True)
        encoder(folder, size)
        decoder(folder)
        joint(folder)
        with open(os.path.join(folder, "vocab.json"), "w") as f:
            json.dump(vocabulary(), f, ensure_ascii=False)
        refs[size] = reference(audio, size)
        assert refs[size]["text"] == sentence, (size, refs[size]["text"])
        print(size, refs[size])
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump({"sentence": sentence, "samples": len(pcm), "markerAt": marker_at,
                   "pieces": [{"start": s, "piece": p, "id": PIECE_ID[p]} for s, p in pieces_at], "chunkSizes": refs},
                  f, indent=1, ensure_ascii=False)
        f.write("\n")

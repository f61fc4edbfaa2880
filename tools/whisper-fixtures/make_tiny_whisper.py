#!/usr/bin/python3
"""Writes the small Whisper model files the Platform/Whisper tests use, and their expected outputs.

Each model has a few layers and a small width but the real multilingual vocabulary, special
tokens and mel filters, stored in the legacy ggml layout. The decoder's position embeddings and a
few token embeddings are set so that greedy decoding yields a known token sequence with
timestamps; everything else is random. The forward pass and the greedy decoding are then computed
here independently with torch in float64, on the weights as stored (dequantised), and written
beside the model files.

Run with /usr/bin/python3 (needs numpy and torch):
    /usr/bin/python3 tools/whisper-fixtures/make_tiny_whisper.py [SHARED_FIXTURES_DIR] [OUTPUT_DIR]
"""

import base64
import json
import math
import os
import struct
import sys
import wave

import numpy as np
import torch
import torch.nn.functional as F

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "shared", "fixtures", "whisper")
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "tests", "fixtures", "whisper")

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr "
             "bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn "
             "yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw "
             "su yue").split()

F32, F16, Q5_0, Q8_0 = 0, 1, 6, 8
LONG_SAMPLES = 1024000  # 64 s: the short audio repeated; the third window has 4 s
FTYPE_OF = {F32: 0, F16: 1, Q8_0: 2007, Q5_0: 2008}


# ---------------------------------------------------------------- vocabulary and special tokens

def read_ggml_vocabulary(path):
    """The vocabulary block of a real ggml file, byte for byte (the published files store tokens
    that are not whole UTF-8 as U+FFFD replacement text)."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 0)[0] == 0x67676D6C
    n_mel = struct.unpack_from("<i", data, 48)[0]
    at = 56 + n_mel * 201 * 4
    count = struct.unpack_from("<i", data, at)[0]
    at += 4
    strings = []
    for _ in range(count):
        length = struct.unpack_from("<I", data, at)[0]
        strings.append(data[at + 4: at + 4 + length])
        at += 4 + length
    return strings


def read_tiktoken(path):
    tokens = {}
    with open(path, "rb") as f:
        for line in f:
            if not line.strip():
                continue
            b64, rank = line.split()
            tokens[int(rank)] = base64.b64decode(b64)
    return [tokens[i] for i in range(len(tokens))]


class Special:
    def __init__(self, n_vocab):
        self.n_vocab = n_vocab
        self.n_lang = n_vocab - 51765 - 1
        shift = self.n_lang - 98
        self.eot = 50257
        self.sot = 50258
        self.translate = 50357 + shift
        self.transcribe = 50358 + shift
        self.solm = 50359 + shift
        self.prev = 50360 + shift
        self.nosp = 50361 + shift
        self.notimestamps = 50362 + shift
        self.beg = 50363 + shift

    def lang(self, code):
        return self.sot + 1 + LANGUAGES.index(code)

    def ts(self, seconds):
        return self.beg + int(round(seconds / 0.02))


# ---------------------------------------------------------------- ggml encoding

def f16_bytes(a):
    return np.asarray(a, dtype="<f2").tobytes()


def quantize_rows(a, ttype):
    """a: 2-D float array (rows, cols), cols a multiple of 32. Returns bytes and the dequantised array."""
    rows, cols = a.shape
    blocks = a.reshape(rows, cols // 32, 32).astype(np.float32)
    if ttype == Q8_0:
        amax = np.abs(blocks).max(axis=2, keepdims=True)
        d = (amax / 127.0).astype(np.float32)
        d16 = d.astype(np.float16)
        inv = np.where(d != 0, 1.0 / np.where(d == 0, 1, d), 0)
        q = np.round(blocks * inv).astype(np.int8)
        out = np.concatenate([d16.view(np.uint8).reshape(rows, cols // 32, 2), q.view(np.uint8)], axis=2)
        deq = d16.astype(np.float32) * q.astype(np.float32)
    elif ttype == Q5_0:
        idx = np.abs(blocks).argmax(axis=2)[..., None]
        mx = np.take_along_axis(blocks, idx, axis=2)
        d = (mx / -16.0).astype(np.float32)
        d16 = d.astype(np.float16)
        inv = np.where(d != 0, 1.0 / np.where(d == 0, 1, d), 0)
        q = np.clip((blocks * inv + 16.5).astype(np.int32), 0, 31)
        low = (q[..., :16] & 15) | ((q[..., 16:] & 15) << 4)
        bits = (q >> 4) & 1
        qh = (bits.astype(np.uint64) << np.arange(32, dtype=np.uint64)).sum(axis=2).astype("<u4")
        out = np.concatenate([d16.view(np.uint8).reshape(rows, cols // 32, 2),
                              qh.view(np.uint8).reshape(rows, cols // 32, 4),
                              low.astype(np.uint8)], axis=2)
        deq = d16.astype(np.float32) * (q - 16).astype(np.float32)
    else:
        raise ValueError(ttype)
    return out.tobytes(), deq.reshape(rows, cols)


def encode_tensor(name, a, ttype):
    """Returns the record bytes and the values as stored (float64)."""
    a = np.asarray(a, dtype=np.float32)
    ne = list(reversed(a.shape))
    if ttype == F32:
        data, stored = a.astype("<f4").tobytes(), a
    elif ttype == F16:
        data, stored = f16_bytes(a), a.astype(np.float16).astype(np.float32)
    else:
        data, d = quantize_rows(a.reshape(-1, a.shape[-1]), ttype)
        stored = d.reshape(a.shape)
    head = struct.pack("<iii", len(ne), len(name), ttype) + struct.pack("<%di" % len(ne), *ne) + name.encode()
    return head + data, torch.tensor(stored, dtype=torch.float64)


# ---------------------------------------------------------------- the model

class Config:
    def __init__(self, name, n_vocab, n_mels, state, heads, enc_layers, dec_layers, wtype):
        self.name, self.n_vocab, self.n_mels, self.state, self.heads = name, n_vocab, n_mels, state, heads
        self.enc_layers, self.dec_layers, self.wtype = enc_layers, dec_layers, wtype
        self.n_audio_ctx, self.n_text_ctx = 1500, 448


def sinusoids(length, channels, max_timescale=10000):
    inc = math.log(max_timescale) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def target_sequence(sp, vocab_index):
    def tok(b):
        return vocab_index[b]
    text1 = [tok(b" Hello"), tok(b" world"), tok(b".")]
    # " Grüße" from tokens that hold two-byte characters whole and in part of a longer token.
    text2 = [tok(b" Gr"), tok("ü".encode()), tok("ß".encode()), tok(b"e")]
    sampled = [sp.beg] + text1 + [sp.ts(1.0), sp.ts(1.2)] + text2 + [sp.ts(2.0), sp.eot]
    return [sp.lang("de"), sp.transcribe] + sampled


def position_chain(sp, vocab_index):
    """The token each decoder position points to, and the positions whose runner-up is the end token.

    Positions 0-13 give the first window's text from a three-token prompt. A later window whose
    prompt carries the first window's 11 kept tokens as context (1 + 11 + 3 tokens) starts sampling
    at position 14, where a different text follows, so that decoding shows whether the context was
    given. Where a timestamp follows text, the end token comes second, so that decoding without
    timestamps ends the text there.
    """
    targets = target_sequence(sp, vocab_index)
    hello, world, stop = targets[3], targets[4], targets[5]
    second = [sp.beg, world, hello, stop, sp.ts(1.0), sp.eot]
    chain = targets + second
    ending = [p for p in range(1, len(chain)) if chain[p] > sp.beg and chain[p - 1] < sp.eot]
    return chain, ending


def make_weights(cfg, sp, chain, ending, rng):
    S, M = cfg.state, cfg.n_mels
    w = {}

    def rnd(*shape, scale=1.0):
        return rng.standard_normal(shape).astype(np.float32) * scale

    def attention(prefix):
        w[prefix + ".query.weight"] = rnd(S, S, scale=1 / math.sqrt(S))
        w[prefix + ".query.bias"] = rnd(S, scale=0.1)
        w[prefix + ".key.weight"] = rnd(S, S, scale=1 / math.sqrt(S))
        w[prefix + ".value.weight"] = rnd(S, S, scale=1 / math.sqrt(S))
        w[prefix + ".value.bias"] = rnd(S, scale=0.1)
        w[prefix + ".out.weight"] = rnd(S, S, scale=0.5 / math.sqrt(S))
        w[prefix + ".out.bias"] = rnd(S, scale=0.1)

    def block(prefix, cross):
        w[prefix + ".attn_ln.weight"] = 1 + rnd(S, scale=0.1)
        w[prefix + ".attn_ln.bias"] = rnd(S, scale=0.1)
        attention(prefix + ".attn")
        if cross:
            w[prefix + ".cross_attn_ln.weight"] = 1 + rnd(S, scale=0.1)
            w[prefix + ".cross_attn_ln.bias"] = rnd(S, scale=0.1)
            attention(prefix + ".cross_attn")
        w[prefix + ".mlp_ln.weight"] = 1 + rnd(S, scale=0.1)
        w[prefix + ".mlp_ln.bias"] = rnd(S, scale=0.1)
        w[prefix + ".mlp.0.weight"] = rnd(4 * S, S, scale=1 / math.sqrt(S))
        w[prefix + ".mlp.0.bias"] = rnd(4 * S, scale=0.1)
        w[prefix + ".mlp.2.weight"] = rnd(S, 4 * S, scale=0.5 / math.sqrt(4 * S))
        w[prefix + ".mlp.2.bias"] = rnd(S, scale=0.1)

    w["encoder.conv1.weight"] = rnd(S, M, 3, scale=1 / math.sqrt(3 * M))
    w["encoder.conv1.bias"] = rnd(S, 1, scale=0.1)
    w["encoder.conv2.weight"] = rnd(S, S, 3, scale=1 / math.sqrt(3 * S))
    w["encoder.conv2.bias"] = rnd(S, 1, scale=0.1)
    w["encoder.positional_embedding"] = sinusoids(cfg.n_audio_ctx, S).astype(np.float32)
    for l in range(cfg.enc_layers):
        block("encoder.blocks.%d" % l, False)
    w["encoder.ln_post.weight"] = 1 + rnd(S, scale=0.1)
    w["encoder.ln_post.bias"] = rnd(S, scale=0.1)

    # Decoder: position p points along the direction of the token meant to follow it, and that
    # token's embedding lies along the same direction, so that greedy decoding walks the chain.
    tokens = list(dict.fromkeys(chain))
    directions = rnd(len(tokens), S)
    directions -= directions.mean(axis=1, keepdims=True)
    q, _ = np.linalg.qr(directions.T)
    directions = q.T[: len(tokens)]
    directions -= directions.mean(axis=1, keepdims=True)
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    direction = dict(zip(tokens, directions))
    emb = rnd(cfg.n_vocab, S, scale=0.3)
    pos = rnd(cfg.n_text_ctx, S, scale=0.3)
    for token in tokens:
        emb[token] = 8.0 * direction[token]
    for p, token in enumerate(chain):
        pos[p] = 40.0 * (direction[token] + (0.7 * direction[sp.eot] if p in ending else 0.0))
    w["decoder.token_embedding.weight"] = emb
    w["decoder.positional_embedding"] = pos
    for l in range(cfg.dec_layers):
        block("decoder.blocks.%d" % l, True)
    w["decoder.ln.weight"] = np.ones(S, dtype=np.float32)
    w["decoder.ln.bias"] = np.zeros(S, dtype=np.float32)
    return w


def tensor_type(name, a, wtype):
    if a.ndim == 2 and name not in ("encoder.positional_embedding", "decoder.positional_embedding",
                                    "encoder.conv1.bias", "encoder.conv2.bias"):
        return wtype
    if a.ndim == 3:
        return F16
    return F32


def write_model(path, cfg, filters, token_bytes, weights):
    out = bytearray()
    out += struct.pack("<I", 0x67676D6C)
    out += struct.pack("<11i", cfg.n_vocab, cfg.n_audio_ctx, cfg.state, cfg.heads, cfg.enc_layers, cfg.n_text_ctx,
                       cfg.state, cfg.heads, cfg.dec_layers, cfg.n_mels, FTYPE_OF[cfg.wtype])
    out += struct.pack("<ii", cfg.n_mels, 201) + np.asarray(filters, dtype="<f4").tobytes()
    out += struct.pack("<i", len(token_bytes))
    for b in token_bytes:
        out += struct.pack("<I", len(b)) + b
    stored = {}
    for name, a in weights.items():
        record, values = encode_tensor(name, a, tensor_type(name, a, cfg.wtype))
        out += record
        stored[name] = values
    with open(path, "wb") as f:
        f.write(out)
    return stored


# ---------------------------------------------------------------- reference forward pass (float64)

def log_mel(audio, filters):
    audio = torch.tensor(audio, dtype=torch.float64)
    audio = F.pad(audio, (0, 480000))
    stft = torch.stft(audio, 400, 160, window=torch.hann_window(400, dtype=torch.float64), return_complex=True)
    power = stft[..., :-1].abs() ** 2
    mel = torch.tensor(filters, dtype=torch.float64) @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps=1e-5)


def attention(x, kv, W, prefix, heads, causal):
    q = x @ W[prefix + ".query.weight"].T + W[prefix + ".query.bias"]
    k = kv @ W[prefix + ".key.weight"].T
    v = kv @ W[prefix + ".value.weight"].T + W[prefix + ".value.bias"]
    n, s = q.shape
    d = s // heads
    q = q.view(n, heads, d).transpose(0, 1)
    k = k.view(-1, heads, d).transpose(0, 1)
    v = v.view(-1, heads, d).transpose(0, 1)
    scores = q @ k.transpose(1, 2) / math.sqrt(d)
    if causal:
        mask = torch.triu(torch.full((n, n), float("-inf"), dtype=torch.float64), 1)
        scores = scores + mask
    out = (scores.softmax(-1) @ v).transpose(0, 1).reshape(n, s)
    return out @ W[prefix + ".out.weight"].T + W[prefix + ".out.bias"]


def mlp(x, W, prefix):
    h = F.gelu(x @ W[prefix + ".mlp.0.weight"].T + W[prefix + ".mlp.0.bias"])
    return h @ W[prefix + ".mlp.2.weight"].T + W[prefix + ".mlp.2.bias"]


def encoder(mel_window, W, cfg):
    x = mel_window[None]
    x = F.gelu(F.conv1d(x, W["encoder.conv1.weight"], W["encoder.conv1.bias"].reshape(-1), padding=1))
    x = F.gelu(F.conv1d(x, W["encoder.conv2.weight"], W["encoder.conv2.bias"].reshape(-1), stride=2, padding=1))
    x = x[0].T + W["encoder.positional_embedding"]
    for l in range(cfg.enc_layers):
        p = "encoder.blocks.%d" % l
        x = x + attention(layer_norm(x, W[p + ".attn_ln.weight"], W[p + ".attn_ln.bias"]), None if False else
                          layer_norm(x, W[p + ".attn_ln.weight"], W[p + ".attn_ln.bias"]), W, p + ".attn", cfg.heads, False)
        x = x + mlp(layer_norm(x, W[p + ".mlp_ln.weight"], W[p + ".mlp_ln.bias"]), W, p)
    return layer_norm(x, W["encoder.ln_post.weight"], W["encoder.ln_post.bias"])


def decoder(tokens, enc, W, cfg):
    x = W["decoder.token_embedding.weight"][tokens] + W["decoder.positional_embedding"][: len(tokens)]
    for l in range(cfg.dec_layers):
        p = "decoder.blocks.%d" % l
        a = layer_norm(x, W[p + ".attn_ln.weight"], W[p + ".attn_ln.bias"])
        x = x + attention(a, a, W, p + ".attn", cfg.heads, True)
        a = layer_norm(x, W[p + ".cross_attn_ln.weight"], W[p + ".cross_attn_ln.bias"])
        x = x + attention(a, enc, W, p + ".cross_attn", cfg.heads, False)
        x = x + mlp(layer_norm(x, W[p + ".mlp_ln.weight"], W[p + ".mlp_ln.bias"]), W, p)
    x = layer_norm(x, W["decoder.ln.weight"], W["decoder.ln.bias"])
    return x @ W["decoder.token_embedding.weight"].T


# ---------------------------------------------------------------- reference greedy decoding

def filter_logits(logits, sampled, sp, no_timestamps=False):
    logits = logits.clone()
    n = logits.shape[0]
    ninf = float("-inf")
    if not sampled:
        logits[sp.eot] = ninf
        logits[220] = ninf
    for t in (sp.notimestamps, sp.sot, sp.nosp, sp.solm, sp.translate, sp.transcribe, sp.prev):
        logits[t] = ninf
    logits[sp.sot + 1: sp.sot + 1 + sp.n_lang] = ninf
    if no_timestamps:
        logits[sp.beg:] = ninf
    if sampled and sampled[-1] >= sp.beg:
        if len(sampled) < 2 or sampled[-2] >= sp.beg:
            logits[sp.beg:] = ninf
        else:
            logits[: sp.eot] = ninf
    if not sampled:
        logits[sp.beg + 50 + 1:] = ninf
    later = [t for t in sampled if t > sp.beg]
    if later:
        logits[sp.beg: later[-1]] = ninf
    logprobs = logits.log_softmax(-1)
    if torch.logsumexp(logprobs[sp.beg:], 0) > logprobs[: sp.beg].max():
        logits[: sp.beg] = ninf
        logprobs[: sp.beg] = ninf
    return logits, logprobs


def greedy(enc, W, cfg, sp, language, token_bytes, n_samples, record_steps):
    prompt = [sp.sot, sp.lang(language), sp.transcribe]
    seek_end = 1 + (n_samples + 200 - 400) // 160
    sampled, recorded = [], {}
    seek_delta, result_len, has_ts = 3000, 0, False
    for i in range(448 // 2 - 4):
        logits = decoder(prompt + sampled, enc, W, cfg)[-1]
        if i in record_steps:
            recorded[i] = logits
        filtered, _ = filter_logits(logits, sampled, sp)
        token = int(torch.argmax(filtered))
        sampled.append(token)
        if token > sp.beg:
            seek_delta, result_len, has_ts = 2 * (token - sp.beg), i + 1, True
        if token == sp.eot or (has_ts and seek_delta + 10 >= seek_end):
            break
    kept = sampled[:result_len]
    segments, text, t0 = [], b"", 0
    for t in kept:
        if t < sp.eot:
            text += token_bytes[t]
        elif t >= sp.beg:
            time = 2 * (t - sp.beg)
            if not text:
                t0 = time
            elif t > sp.beg:
                segments.append([t0, time, text.decode("utf-8")])
                text, t0 = b"", time
    if text:
        segments.append([t0, seek_delta, text.decode("utf-8")])
    return sampled, kept, segments, recorded


# ---------------------------------------------------------------- reference decoding loop over a whole recording

WINDOW, MIN_FRAMES, TAIL_FRAMES = 3000, 10, 500


def segments_of(kept, sp, token_bytes, seek, seek_delta):
    segments, text, t0 = [], b"", seek
    for t in kept:
        if t < sp.eot:
            text += token_bytes[t]
        elif t >= sp.beg:
            time = seek + 2 * (t - sp.beg)
            if not text:
                t0 = time
            elif t > sp.beg:
                segments.append([t0, time, text.decode("utf-8")])
                text, t0 = b"", time
    if text:
        segments.append([t0, seek + seek_delta, text.decode("utf-8")])
    return segments


def transcribe(audio, filters, W, cfg, sp, language, token_bytes, no_timestamps=False):
    """Greedy decoding window by window with earlier windows' text as context.

    The rules: a later window's prompt is the previous-text token and up to n_text_ctx/2 - 1 of the
    earlier windows' kept tokens, then the start sequence; the context is dropped once 5 s or less
    remain; a model with two decoder layers and a vocabulary other than 51866 tokens is decoded
    without timestamps; without timestamps the timestamp tokens are forbidden, the window's text
    ends at the end token and the window is consumed whole. The fixtures never need the fallback
    temperatures: the reference refuses a window that would.
    """
    no_ts = no_timestamps or (cfg.dec_layers == 2 and cfg.n_vocab != 51866)
    mel = log_mel(audio, filters)
    n = len(audio)
    seek_end = 1 + (n + 200 - 400) // 160 if n + 200 >= 400 else 0
    start = [sp.sot, sp.lang(language), sp.transcribe] + ([sp.notimestamps] if no_ts else [])
    past, seek, windows, segments = [], 0, [], []
    while seek + MIN_FRAMES < seek_end:
        if seek > 0 and seek + TAIL_FRAMES >= seek_end:
            past = []
        window = torch.zeros(cfg.n_mels, WINDOW, dtype=torch.float64)
        part = mel[:, seek: seek + WINDOW]
        window[:, : part.shape[1]] = part
        enc = encoder(window, W, cfg)
        prompt = ([sp.prev] + past[-(cfg.n_text_ctx // 2 - 1):] if past else []) + start
        sot_row = len(prompt) - len(start)
        no_speech = float(decoder(prompt, enc, W, cfg)[sot_row].softmax(-1)[sp.nosp])
        sampled, logprobs = [], []
        seek_delta, result_len, has_ts, failed = WINDOW, 0, False, False
        for i in range(cfg.n_text_ctx // 2 - 4):
            logits = decoder(prompt + sampled, enc, W, cfg)[-1]
            filtered, lp = filter_logits(logits, sampled, sp, no_ts)
            token = int(torch.argmax(filtered))
            sampled.append(token)
            logprobs.append(float(lp[token]))
            if token > sp.beg:
                if has_ts and seek_delta > 2 * (token - sp.beg) and result_len < i:
                    failed = True
                    break
                seek_delta, result_len, has_ts = 2 * (token - sp.beg), i + 1, True
            reached = seek + seek_delta + MIN_FRAMES >= seek_end
            if token == sp.eot or (has_ts and reached):
                if result_len == 0 and not no_ts:
                    if reached:
                        result_len = i + 1
                    else:
                        failed = True
                        break
                if no_ts:
                    result_len, seek_delta = i + 1, WINDOW
                break
        else:
            failed = True
        average = sum(logprobs[:result_len]) / max(1, result_len)
        assert not failed and average >= -1.0, ("the fixture would need a fallback temperature", no_ts, seek, sampled, logprobs)
        kept = sampled[:result_len]
        windows.append({"seek": seek, "prompt": prompt, "sampled": sampled, "kept": kept,
                        "no_speech": no_speech})
        past = prompt[1:sot_row] + kept
        segments += segments_of(kept, sp, token_bytes, seek, seek_delta)
        advance = seek_delta
        if len(kept) >= 2 and kept[-2] < sp.beg and kept[-1] > sp.beg:
            advance = min(seek_end - seek, WINDOW)
        seek += max(1, advance)
    return {"language": language, "no_timestamps": no_timestamps, "windows": windows, "segments": segments,
            "text": "".join(s[2] for s in segments)}


# ---------------------------------------------------------------- audio

def make_audio(path):
    rng = np.random.default_rng(7)
    sr, n = 16000, 48000
    t = np.arange(n) / sr
    x = 0.3 * np.sin(2 * np.pi * 440 * t) * np.exp(-t) + 0.2 * np.sin(2 * np.pi * (300 + 400 * t) * t)
    x += 0.02 * rng.standard_normal(n)
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(sr)
        f.writeframes(pcm.tobytes())
    return pcm.astype(np.float64) / 32768.0


def logit_slice(logits, sp, targets):
    ids = sorted(set(list(range(0, 100)) + list(range(100, sp.n_vocab, 97)) + list(range(sp.eot, sp.beg + 120)) +
                     targets))
    return ids, [float("%.7g" % float(logits[i])) for i in ids]


def main():
    os.makedirs(OUT, exist_ok=True)
    token_bytes = read_ggml_vocabulary(os.path.join(SHARED, "for-tests-ggml-tiny.bin"))
    ranks = read_tiktoken(os.path.join(SHARED, "multilingual.tiktoken"))
    assert len(ranks) == len(token_bytes)
    vocab_index = {b: i for i, b in enumerate(ranks)}
    filters = np.load(os.path.join(SHARED, "mel_filters.npz"))
    audio = make_audio(os.path.join(OUT, "tone-3s.wav"))
    expected = {"audio": "tone-3s.wav", "long_samples": LONG_SAMPLES, "models": []}

    # Three decoder layers: two would make the 99-language file a distilled model, which is decoded
    # without timestamps. The 100-language file keeps two (that rule exempts it).
    configs = [Config("tiny-80-f16", 51865, 80, 16, 2, 2, 3, F16),
               Config("tiny-128-q5_0", 51866, 128, 32, 2, 2, 2, Q5_0)]
    for index, cfg in enumerate(configs):
        rng = np.random.default_rng(100 + index)
        sp = Special(cfg.n_vocab)
        targets = target_sequence(sp, vocab_index)
        chain, ending = position_chain(sp, vocab_index)
        weights = make_weights(cfg, sp, chain, ending, rng)
        path = os.path.join(OUT, cfg.name + ".bin")
        W = write_model(path, cfg, filters["mel_%d" % cfg.n_mels], token_bytes, weights)

        mel = log_mel(audio, filters["mel_%d" % cfg.n_mels])
        window = torch.zeros(cfg.n_mels, 3000, dtype=torch.float64)
        window[:, : min(3000, mel.shape[1])] = mel[:, :3000]
        enc = encoder(window, W, cfg)
        enc.numpy().astype("<f4").tofile(os.path.join(OUT, cfg.name + ".encoder.f32"))

        sot_logits = decoder([sp.sot], enc, W, cfg)[0]
        # Detection reads every entry of the language table, also the one past a 99-language file's
        # languages.
        lang_logits = sot_logits[sp.sot + 1: sp.sot + 1 + len(LANGUAGES)]
        detected = LANGUAGES[int(torch.argmax(lang_logits))]
        language_probabilities = [float("%.7g" % float(v)) for v in lang_logits.softmax(-1)]

        runs = {}
        for name, language in (("auto", detected), ("fr", "fr")):
            sampled, kept, segments, recorded = greedy(enc, W, cfg, sp, language, token_bytes, len(audio), (0, 3))
            run = {"language": language, "sampled": sampled, "kept": kept, "segments": segments,
                   "text": "".join(s[2] for s in segments), "logits": {}}
            for step, logits in recorded.items():
                ids, values = logit_slice(logits, sp, targets)
                run["logits"][str(step)] = {"ids": ids, "values": values}
            runs[name] = run
        assert runs["auto"]["sampled"] == targets[2:], (runs["auto"]["sampled"], targets[2:])
        # A recording of 64 s (three windows, the last shorter than 5 s), with and without timestamps.
        long_audio = np.tile(audio, 23)[:LONG_SAMPLES]
        for name, no_ts in (("long", False), ("long_no_timestamps", True)):
            runs[name] = transcribe(long_audio, filters["mel_%d" % cfg.n_mels], W, cfg, sp, detected, token_bytes,
                                    no_ts)
        assert [len(w["prompt"]) for w in runs["long"]["windows"]] == [3, 15, 3], runs["long"]["windows"]
        ids, values = logit_slice(sot_logits, sp, targets)
        expected["models"].append({
            "name": cfg.name, "file": cfg.name + ".bin", "encoder": cfg.name + ".encoder.f32",
            "n_vocab": cfg.n_vocab, "n_mels": cfg.n_mels, "state": cfg.state,
            "detected_language": detected, "language_probabilities": language_probabilities,
            "sot_logits": {"ids": ids, "values": values},
            "runs": runs,
        })
        print(cfg.name, os.path.getsize(path), "bytes; detected", detected, "text", repr(runs["auto"]["text"]),
              "long", repr(runs["long"]["text"]), "without timestamps", repr(runs["long_no_timestamps"]["text"]))
    with open(os.path.join(OUT, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, separators=(",", ":"))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the small Qwen3 recogniser fixtures and their PyTorch reference.

tests/fixtures/qwen3/ receives:
  qwen3_asr_audio_encoder.mlmodelc     "mel_input" [1,128,100] -> "audio_features" [1,13,1024]:
                                       three stride-2 convolutions (100 -> 50 -> 25 -> 13 frames)
                                       and a projection to 1024.
  qwen3_asr_decoder_stateful.mlmodelc  "hidden_states" [1,T,1024], "position_cos"/"position_sin"
                                       [1,T,128], "attention_mask" [1,1,T,K] -> "logits" [1,1,151936];
                                       fp16 key and value caches of 512 positions in the model state,
                                       written at K-T..K-1. Inside: a projection to width 32, one
                                       grouped-query attention layer (2 query heads, 1 key-value
                                       head of 128) with rotary positions, a SwiGLU MLP, and a head
                                       scoring ids 0..511 and 151643..151704 (every other id -1e4).
  vocab.json                           pieces for those ids (byte-level), with the special tokens.
  package-only/qwen3_asr_audio_encoder.mlpackage
                                       the encoder held only as a model package.
  reference.json                       the greedy token ids PyTorch decodes for a known mel input.

The embedding table is never stored: row r, element i is ((31r + 17i) mod 97 - 48) / 64, exact
in half precision, and the tests write the 311 MB table as a sparse file with the rows they need.
The mel input is band b, frame t = ((7b + 13t) mod 23 - 11) / 8.

Run with Debian's interpreter: /usr/bin/python3 tools/qwen3-fixtures/generate.py [OUT_DIR]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "qwen3")
sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402

VOCAB = 151936
HIDDEN = 1024
HEAD = 128
CACHE = 512
WIDTH = 32
Q_HEADS = 2
MLP = 64
TEXT_IDS = 512
SPECIAL_FIRST, SPECIAL_LAST = 151643, 151704
SPECIALS = {151643: "<|endoftext|>", 151644: "<|im_start|>", 151645: "<|im_end|>", 151669: "<|audio_start|>",
            151670: "<|audio_end|>", 151676: "<|audio_pad|>", 151704: "<asr_text>"}
LOW = -1.0e4


def embedding_row(r):
    i = np.arange(HIDDEN)
    return (((31 * r + 17 * i) % 97) - 48).astype(np.float32) / 64.0


def mel(frames):
    b = np.arange(128)[:, None]
    t = np.arange(frames)[None, :]
    return ((((7 * b + 13 * t) % 23) - 11) / 8.0).astype(np.float32)


# ---- audio encoder ------------------------------------------------------------------------------
def encoder_weights(rng):
    return {"c1": rng.normal(0, 0.08, (16, 128, 3)).astype(np.float32), "b1": rng.normal(0, 0.1, 16).astype(np.float32),
            "c2": rng.normal(0, 0.25, (16, 16, 3)).astype(np.float32), "b2": rng.normal(0, 0.1, 16).astype(np.float32),
            "c3": rng.normal(0, 0.25, (16, 16, 3)).astype(np.float32), "b3": rng.normal(0, 0.1, 16).astype(np.float32),
            "proj": rng.normal(0, 0.3, (HIDDEN, 16)).astype(np.float32),
            "proj_b": rng.normal(0, 0.05, HIDDEN).astype(np.float32)}


def write_encoder(w, path):
    p = Program(opset="ios18")
    x = "mel_input"
    frames = 100
    for k in (1, 2, 3):
        frames = (frames + 1) // 2
        wk, bk = p.weight(f"c{k}_w", w[f"c{k}"]), p.weight(f"c{k}_b", w[f"b{k}"])
        p.op(ttype("fp32", [1, 16, frames]), f"conv{k}", "conv", x=x, weight=wk, bias=bk, strides=p.ints([2]),
             pad_type=p.string("custom"), pad=p.ints([1, 1]), dilations=p.ints([1]), groups=p.int_(1))
        p.op(ttype("fp32", [1, 16, frames]), f"act{k}", "relu", x=f"conv{k}")
        x = f"act{k}"
    p.op(ttype("fp32", [1, 13, 16]), "rows", "transpose", x=x, perm=p.ints([0, 2, 1]))
    p.op(ttype("fp32", [1, 13, HIDDEN]), "audio_features", "linear", x="rows", weight=p.weight("proj_w", w["proj"]),
         bias=p.weight("proj_bias", w["proj_b"]))
    text = p.text([f"{ttype('fp32', [1, 128, 100])} mel_input"], ["audio_features"])
    write_model_folder(path, text, p.weights)


def encode_torch(w, window):
    x = torch.from_numpy(window)[None]
    for k in (1, 2, 3):
        x = torch.relu(torch.nn.functional.conv1d(x, torch.from_numpy(w[f"c{k}"]), torch.from_numpy(w[f"b{k}"]),
                                                  stride=2, padding=1))
    return (x[0].T @ torch.from_numpy(w["proj"]).T + torch.from_numpy(w["proj_b"])).numpy()


# ---- decoder ------------------------------------------------------------------------------------
def decoder_weights(rng):
    w = {"down": rng.normal(0, 0.04, (WIDTH, HIDDEN)), "k": rng.normal(0, 0.2, (HEAD, WIDTH)),
         "v": rng.normal(0, 0.2, (HEAD, WIDTH)), "o": rng.normal(0, 0.1, (WIDTH, Q_HEADS * HEAD)),
         "gate": rng.normal(0, 0.2, (MLP, WIDTH)), "up": rng.normal(0, 0.2, (MLP, WIDTH)),
         "mlp_down": rng.normal(0, 0.15, (WIDTH, MLP)), "text_head": rng.normal(0, 0.5, (TEXT_IDS, WIDTH)),
         "special_head": rng.normal(0, 0.5, (SPECIAL_LAST - SPECIAL_FIRST + 1, WIDTH))}
    for h in range(Q_HEADS):
        w[f"q{h}"] = rng.normal(0, 0.2, (HEAD, WIDTH))
    return {k: v.astype(np.float32) for k, v in w.items()}


def write_decoder(w, path):
    p = Program(opset="ios18")
    T, K = None, None
    f32, f16, i32 = "fp32", "fp16", "int32"

    def rotate(name, x):
        p.op(ttype(f32, [1, 1, T, 64]), f"{name}_a", "slice_by_index", x=x, begin=p.ints([0, 0, 0, 0]),
             end=p.ints([1, 1, 0, 64]), end_mask=p.bools([True, True, True, False]))
        p.op(ttype(f32, [1, 1, T, 64]), f"{name}_b", "slice_by_index", x=x, begin=p.ints([0, 0, 0, 64]),
             end=p.ints([1, 1, 0, 128]), end_mask=p.bools([True, True, True, False]))
        p.op(ttype(f32, [1, 1, T, 64]), f"{name}_nb", "mul", x=f"{name}_b", y=p.float_(-1.0))
        p.op(ttype(f32, [1, 1, T, HEAD]), f"{name}_rh", "concat", values=f"({name}_nb, {name}_a)", axis=p.int_(-1),
             interleave=p.bool_(False))
        p.op(ttype(f32, [1, 1, T, HEAD]), f"{name}_c", "mul", x=x, y="cos4")
        p.op(ttype(f32, [1, 1, T, HEAD]), f"{name}_s", "mul", x=f"{name}_rh", y="sin4")
        p.op(ttype(f32, [1, 1, T, HEAD]), f"{name}_rot", "add", x=f"{name}_c", y=f"{name}_s")
        return f"{name}_rot"

    p.op(ttype(f32, [1, T, WIDTH]), "h", "linear", x="hidden_states", weight=p.weight("down_w", w["down"]))
    p.op(ttype(f32, [1, 1, T, HEAD]), "cos4", "expand_dims", x="position_cos", axes=p.ints([1]))
    p.op(ttype(f32, [1, 1, T, HEAD]), "sin4", "expand_dims", x="position_sin", axes=p.ints([1]))
    heads = []
    for h in range(Q_HEADS):
        p.op(ttype(f32, [1, T, HEAD]), f"q{h}", "linear", x="h", weight=p.weight(f"q{h}_w", w[f"q{h}"]))
        p.op(ttype(f32, [1, 1, T, HEAD]), f"q{h}e", "expand_dims", x=f"q{h}", axes=p.ints([1]))
        heads.append(rotate(f"q{h}", f"q{h}e"))
    p.op(ttype(f32, [1, Q_HEADS, T, HEAD]), "q", "concat", values=f"({', '.join(heads)})", axis=p.int_(1),
         interleave=p.bool_(False))
    for name in ("k", "v"):
        p.op(ttype(f32, [1, T, HEAD]), f"{name}0", "linear", x="h", weight=p.weight(f"{name}_w", w[name]))
        p.op(ttype(f32, [1, 1, T, HEAD]), f"{name}e", "expand_dims", x=f"{name}0", axes=p.ints([1]))
    k_new = rotate("k", "ke")
    # Cache rows K-T..K-1 take this call's keys and values.
    p.op(ttype(i32, [4]), "mask_shape", "shape", x="attention_mask")
    p.op(ttype(i32, [1]), "kk", "slice_by_index", x="mask_shape", begin=p.ints([3]), end=p.ints([4]))
    p.op(ttype(i32, [3]), "hidden_shape", "shape", x="hidden_states")
    p.op(ttype(i32, [1]), "tt", "slice_by_index", x="hidden_shape", begin=p.ints([1]), end=p.ints([2]))
    p.op(ttype(i32, [1]), "start", "sub", x="kk", y="tt")
    p.op(ttype(i32, [4]), "upd_begin", "concat", values=f"({p.ints([0, 0])}, start, {p.ints([0])})", axis=p.int_(0),
         interleave=p.bool_(False))
    p.op(ttype(i32, [4]), "upd_end", "concat", values=f"({p.ints([1, 1])}, kk, {p.ints([HEAD])})", axis=p.int_(0),
         interleave=p.bool_(False))
    cached = {}
    for name, value in (("key", k_new), ("value", "ve")):
        p.op(ttype(f16, [1, 1, T, HEAD]), f"{name}_16", "cast", x=value, dtype=p.string("fp16"))
        p.add(f"{ttype(f16, [1, 1, CACHE, HEAD])} {name}_old = read_state(input = {name}_cache)"
              f"[name = {p.string(name + '_old')}];")
        p.op(ttype(f16, [1, 1, CACHE, HEAD]), f"{name}_upd", "slice_update", x=f"{name}_old", update=f"{name}_16",
             begin="upd_begin", end="upd_end")
        p.op(ttype(f16, [1, 1, CACHE, HEAD]), f"{name}_now", "coreml_update_state", state=f"{name}_cache",
             value=f"{name}_upd")
        p.op(ttype(f16, [1, 1, K, HEAD]), f"{name}_used", "slice_by_index", x=f"{name}_now", begin=p.ints([0, 0, 0, 0]),
             end="upd_end")
        p.op(ttype(f32, [1, 1, K, HEAD]), f"{name}_32", "cast", x=f"{name}_used", dtype=p.string("fp32"))
        cached[name] = f"{name}_32"
    p.op(ttype(f32, [1, Q_HEADS, T, HEAD]), "attn", "scaled_dot_product_attention", query="q", key=cached["key"],
         value=cached["value"], attn_mask="attention_mask")
    parts = [f"attn{h}" for h in range(Q_HEADS)]
    p.add(f"{', '.join(ttype(f32, [1, 1, T, HEAD]) + ' ' + n for n in parts)} = split(x = attn, axis = {p.int_(1)}, "
          f"num_splits = {p.int_(Q_HEADS)})[name = {p.string('attn_split')}];")
    for h in range(Q_HEADS):
        p.op(ttype(f32, [1, T, HEAD]), f"attn{h}s", "squeeze", x=f"attn{h}", axes=p.ints([1]))
    p.op(ttype(f32, [1, T, Q_HEADS * HEAD]), "attn_rows", "concat",
         values=f"({', '.join(f'attn{h}s' for h in range(Q_HEADS))})", axis=p.int_(-1), interleave=p.bool_(False))
    p.op(ttype(f32, [1, T, WIDTH]), "attn_out", "linear", x="attn_rows", weight=p.weight("o_w", w["o"]))
    p.op(ttype(f32, [1, T, WIDTH]), "x1", "add", x="h", y="attn_out")
    p.op(ttype(f32, [1, T, MLP]), "gate", "linear", x="x1", weight=p.weight("gate_w", w["gate"]))
    p.op(ttype(f32, [1, T, MLP]), "up", "linear", x="x1", weight=p.weight("up_w", w["up"]))
    p.op(ttype(f32, [1, T, MLP]), "gate_act", "silu", x="gate")
    p.op(ttype(f32, [1, T, MLP]), "mlp_in", "mul", x="gate_act", y="up")
    p.op(ttype(f32, [1, T, WIDTH]), "mlp_out", "linear", x="mlp_in", weight=p.weight("mlp_down_w", w["mlp_down"]))
    p.op(ttype(f32, [1, T, WIDTH]), "x2", "add", x="x1", y="mlp_out")
    p.op(ttype(i32, [1]), "last", "sub", x="tt", y=p.ints([1]))
    p.op(ttype(i32, [3]), "last_begin", "concat", values=f"({p.ints([0])}, last, {p.ints([0])})", axis=p.int_(0),
         interleave=p.bool_(False))
    p.op(ttype(i32, [3]), "last_end", "concat", values=f"({p.ints([1])}, tt, {p.ints([WIDTH])})", axis=p.int_(0),
         interleave=p.bool_(False))
    p.op(ttype(f32, [1, 1, WIDTH]), "x_last", "slice_by_index", x="x2", begin="last_begin", end="last_end")
    p.op(ttype(f32, [1, 1, TEXT_IDS]), "text_logits", "linear", x="x_last", weight=p.weight("text_w", w["text_head"]))
    p.op(ttype(f32, [1, 1, SPECIAL_LAST - SPECIAL_FIRST + 1]), "special_logits", "linear", x="x_last",
         weight=p.weight("special_w", w["special_head"]))
    p.op(ttype(f32, [1, 1, SPECIAL_FIRST - TEXT_IDS]), "gap1", "fill", shape=p.ints([1, 1, SPECIAL_FIRST - TEXT_IDS]),
         value=p.float_(LOW))
    p.op(ttype(f32, [1, 1, VOCAB - SPECIAL_LAST - 1]), "gap2", "fill", shape=p.ints([1, 1, VOCAB - SPECIAL_LAST - 1]),
         value=p.float_(LOW))
    p.op(ttype(f32, [1, 1, VOCAB]), "logits", "concat", values="(text_logits, gap1, special_logits, gap2)",
         axis=p.int_(-1), interleave=p.bool_(False))
    flex = ('[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, '
            'dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"hidden_states", [1, 1, 1024]}, '
            '{"position_cos", [1, 1, 128]}, {"position_sin", [1, 1, 128]}, {"attention_mask", [1, 1, 1, 1]}}), '
            '("RangeDims", {{"hidden_states", [[1, 1], [1, 512], [1024, 1024]]}, '
            '{"position_cos", [[1, 1], [1, 512], [128, 128]]}, {"position_sin", [[1, 1], [1, 512], [128, 128]]}, '
            '{"attention_mask", [[1, 1], [1, 1], [1, 512], [1, 512]]}})))]')
    params = [f"{ttype(f32, [1, None, HIDDEN])} hidden_states", f"{ttype(f32, [1, None, HEAD])} position_cos",
              f"{ttype(f32, [1, None, HEAD])} position_sin", f"{ttype(f32, [1, 1, None, None])} attention_mask",
              f"state<{ttype(f16, [1, 1, CACHE, HEAD])}> key_cache",
              f"state<{ttype(f16, [1, 1, CACHE, HEAD])}> value_cache"]
    write_model_folder(path, p.text(params, ["logits"], attrs=" " + flex), p.weights)


class TorchDecoder:
    """The same decoder in PyTorch, with the model state's fp16 caches."""

    def __init__(self, w):
        self.w = {k: torch.from_numpy(v) for k, v in w.items()}
        self.key = torch.zeros(CACHE, HEAD, dtype=torch.float16)
        self.value = torch.zeros(CACHE, HEAD, dtype=torch.float16)

    @staticmethod
    def rotate(x, cos, sin):
        return x * cos + torch.cat([-x[..., 64:], x[..., :64]], -1) * sin

    def __call__(self, hidden, cos, sin, mask):
        w = self.w
        T, K = hidden.shape[0], mask.shape[1]
        h = hidden @ w["down"].T
        q = torch.stack([self.rotate(h @ w[f"q{i}"].T, cos, sin) for i in range(Q_HEADS)])
        self.key[K - T:K] = self.rotate(h @ w["k"].T, cos, sin).half()
        self.value[K - T:K] = (h @ w["v"].T).half()
        keys, values = self.key[:K].float(), self.value[:K].float()
        scores = q @ keys.T / np.sqrt(HEAD) + mask
        attn = torch.softmax(scores, -1) @ values
        x1 = h + torch.cat(list(attn), -1) @ w["o"].T
        x2 = x1 + (torch.nn.functional.silu(x1 @ w["gate"].T) * (x1 @ w["up"].T)) @ w["mlp_down"].T
        last = x2[-1]
        logits = torch.full((VOCAB,), LOW)
        logits[:TEXT_IDS] = last @ w["text_head"].T
        logits[SPECIAL_FIRST:SPECIAL_LAST + 1] = last @ w["special_head"].T
        return logits


def rope(positions):
    inv = 1.0 / np.power(np.float32(1e6), np.arange(64, dtype=np.float32) * 2 / np.float32(128)).astype(np.float32)
    angles = np.asarray(positions, np.float32)[:, None] * inv[None, :]
    return (torch.from_numpy(np.concatenate([np.cos(angles)] * 2, -1)),
            torch.from_numpy(np.concatenate([np.sin(angles)] * 2, -1)))


def prompt(rows, hint):
    return ([151644, 8948, 198] + hint + [151645, 198, 151644, 872, 198, 151669] + [151676] * rows +
            [151670, 151645, 198, 151644, 77091, 198])


def greedy(w, features, hint, max_new, rows=None):
    """Greedy decoding of the fixture; `rows` replaces embedding-table rows by id."""
    rows = rows or {}
    ids = prompt(len(features), hint)
    emb = torch.from_numpy(np.stack([rows.get(i, embedding_row(i)) for i in ids]))
    pads = [i for i, t in enumerate(ids) if t == 151676]
    emb[pads] = torch.from_numpy(features)
    L = len(ids)
    budget = min(max_new, CACHE - L)
    decoder = TorchDecoder(w)
    cos, sin = rope(range(L))
    mask = torch.triu(torch.full((L, L), -1e9), 1)
    logits = decoder(emb, cos, sin, mask)
    margins, tokens = [], []
    for step in range(budget):
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        token = int(torch.argmax(logits))
        if token in (151643, 151645):
            break
        tokens.append(token)
        if step == budget - 1:
            break
        pos = L + step
        cos, sin = rope([pos])
        logits = decoder(torch.from_numpy(rows.get(token, embedding_row(token)))[None], cos, sin, torch.zeros(1, pos + 1))
    return ids, tokens, min(margins)


END_TOKEN = 151645
LAST_PROMPT_TOKEN = 198


def end_first_row(w, features):
    """A half-precision row for the prompt's last token ("\\n", also earlier in the prompt) with which
    the first generated token is the end token: gradient ascent on its margin over every other id."""
    ids = prompt(len(features), [])
    rows = [i for i, t in enumerate(ids) if t == LAST_PROMPT_TOKEN]
    base = torch.from_numpy(np.stack([embedding_row(i) for i in ids]))
    pads = [i for i, t in enumerate(ids) if t == 151676]
    base[pads] = torch.from_numpy(features)
    x = torch.from_numpy(embedding_row(LAST_PROMPT_TOKEN)).clone().requires_grad_(True)
    optimiser = torch.optim.Adam([x], lr=0.05)
    cos, sin = rope(range(len(ids)))
    mask = torch.triu(torch.full((len(ids), len(ids)), -1e9), 1)
    for _ in range(400):
        emb = base.clone()
        emb[rows] = x
        logits = TorchDecoder(w)(emb, cos, sin, mask)
        others = torch.cat([logits[:END_TOKEN], logits[END_TOKEN + 1:]])
        loss = torch.relu(torch.max(others) - logits[END_TOKEN] + 4.0)
        if float(loss) == 0.0:
            break
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    return x.detach().numpy().astype(np.float16).astype(np.float32)


def byte_pieces():
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    mapping, extra = {}, 0
    for b in range(256):
        if b in keep:
            mapping[b] = chr(b)
        else:
            mapping[b] = chr(256 + extra)
            extra += 1
    return mapping


def vocabulary():
    bytes_to_text = byte_pieces()
    words = ["hello", "world", "the", "speech", "model", "qwen", "test", "audio", "text", "token"]
    vocab = {}
    for b in range(256):
        vocab[bytes_to_text[b]] = b
    n = 256
    for word in words:
        for piece in (word, bytes_to_text[32] + word):
            if n < TEXT_IDS:
                vocab[piece] = n
                n += 1
    while n < TEXT_IDS:
        vocab[bytes_to_text[32] + "w" + str(n)] = n
        n += 1
    for token_id in range(SPECIAL_FIRST, SPECIAL_LAST + 1):
        vocab[SPECIALS.get(token_id, f"<|special_{token_id}|>")] = token_id
    return vocab


def main():
    mel_frames = 250
    for seed in range(1, 200):
        rng = np.random.default_rng(seed)
        enc, dec = encoder_weights(rng), decoder_weights(rng)
        m = mel(mel_frames)
        features = []
        for s in range(0, mel_frames, 100):
            n = min(100, mel_frames - s)
            window = np.zeros((128, 100), np.float32)
            window[:, :n] = m[:, s:s + n]
            rows = 13 if n == 100 else (n + 7) // 8
            features.append(encode_torch(enc, window)[:rows])
        features = np.concatenate(features).astype(np.float32)
        english = [3246, 56541, 279, 7461, 311, 6364, 1467, 13]
        ids, tokens, margin = greedy(dec, features, [], 24)
        ids_en, tokens_en, margin_en = greedy(dec, features, english, 24)
        if min(margin, margin_en) > 0.05 and len(set(tokens)) >= 4 and len(set(tokens_en)) >= 4 and tokens != tokens_en:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")

    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    write_encoder(enc, os.path.join(OUT, "qwen3_asr_audio_encoder.mlmodelc"))
    write_decoder(dec, os.path.join(OUT, "qwen3_asr_decoder_stateful.mlmodelc"))
    with open(os.path.join(OUT, "vocab.json"), "w") as f:
        json.dump(vocabulary(), f, ensure_ascii=False, sort_keys=True)

    # The package twin of the encoder, alone in its folder.
    package_dir = os.path.join(OUT, "package-only")
    work = tempfile.mkdtemp()
    shutil.copytree(os.path.join(OUT, "qwen3_asr_audio_encoder.mlmodelc"),
                    os.path.join(work, "qwen3_asr_audio_encoder.mlmodelc"))
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "coreml-fixtures", "packages.py"), work], check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(package_dir)
    shutil.move(os.path.join(work, "qwen3_asr_audio_encoder.mlpackage"), package_dir)
    shutil.rmtree(work)

    # A table row that makes the end token the first generated token.
    end_row = end_first_row(dec, features)
    end_ids, end_tokens, end_margin = greedy(dec, features, [], 24, {LAST_PROMPT_TOKEN: end_row})
    assert end_tokens == [] and end_margin > 1.0, (end_tokens, end_margin)

    needed = sorted(set(ids) | set(ids_en) | set(range(TEXT_IDS)) | set(range(SPECIAL_FIRST, SPECIAL_LAST + 1)))
    reference = {
        "seed": seed, "melFrames": mel_frames, "maxNewTokens": 24, "featureRows": int(len(features)),
        "firstFeatureRow": [round(float(v), 6) for v in features[0][:8]],
        "cases": [{"language": None, "prompt": ids, "tokens": tokens, "minMargin": margin},
                  {"language": "en", "prompt": ids_en, "tokens": tokens_en, "minMargin": margin_en}],
        "endFirst": {"token": LAST_PROMPT_TOKEN, "margin": end_margin, "row": [float(v) for v in end_row]},
        "embeddingRowsNeeded": {"ranges": [[0, TEXT_IDS - 1], [SPECIAL_FIRST, SPECIAL_LAST]],
                                "others": [i for i in needed if TEXT_IDS <= i < SPECIAL_FIRST]},
    }
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, indent=1)
    print("seed", seed, "tokens", tokens, "tokens_en", tokens_en, "margins", margin, margin_en)


if __name__ == "__main__":
    main()

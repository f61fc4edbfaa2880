#!/usr/bin/python3
"""Writes the speech synthesis fixture repository and its torch reference.

Run from the repository root: /usr/bin/python3 tools/tts-fixtures/make_tts_fixtures.py
(after make_sentencepiece_fixtures.py, whose tokenizer.model it reuses).

The five models carry the real feature names, shapes, data types and carried states, but are small
inside: the six key-value caches [2, 1, 512, 16, 64] are written at the position input and read back
under a causal mask, with low-rank projections; the Mimi decoder keeps two ring-buffer attention
caches with offsets, convolution left contexts and transposed-convolution overlaps, with 8 channels.

Writes tests/fixtures/tts/pocket-tts/ (the repository: cond_step, flowlm_step, flow_decoder,
mimi_decoder_v2 with fp32 audio, mimi_decoder_fp16 variant, mimi_encoder, constants_bin without the
two large tables) and tests/fixtures/tts/synthesis_reference.json. The text embedding table and the
built-in voice are too large to commit; the tests and this script both make them from
`table_value` and `voice_value` below.
"""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
import mlprogram  # noqa: E402
from mlprogram import ttype  # noqa: E402

OUT = os.path.join(ROOT, "tests", "fixtures", "tts")
REPO = os.path.join(OUT, "pocket-tts")
D, HEADS, HD, CTX, LAYERS, RANK = 1024, 16, 64, 512, 6, 4
LATENT, FRAME, C, RING = 32, 1920, 8, 4
VOCAB, VOICE_FRAMES = 4001, 125
COND_POS = ["var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"]
FLOW_POS = ["var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"]
CACHE_OUT = ["new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
             "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
             "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"]
EOS_RATE, EOS_SCALE, EOS_OFFSET = 1.3, 8.0, 4.5  # the logit crosses -4 within three positions of any start, never by less than 0.2


def table_value(index):
    """Value of the text embedding table at a flat index (row-major, 1024 a row): exact in float32."""
    return ((index * 37) % 101 - 50) / 500.0


def voice_value(index):
    return ((index * 13) % 89 - 44) / 440.0


def f32(a):
    return np.asarray(a, dtype=np.float32)


rng = np.random.RandomState(23)


def rand(*shape, scale=1.0):
    return f32(rng.standard_normal(shape) * scale)


# Weights shared by the six layers of both transformer models (a low-rank stand-in for the real ones).
W = {"down": rand(RANK, D, scale=0.03), "k": rand(D, RANK, scale=0.5), "v": rand(D, RANK, scale=0.5),
     "q": rand(D, RANK, scale=0.5), "odown": rand(RANK, D, scale=0.03), "oup": rand(D, RANK, scale=0.3)}
IN_W = rand(D, LATENT, scale=0.2)
EOS_W = rand(1, D, scale=0.001)
FLOW = {"c": rand(16, D, scale=0.03), "l": rand(16, LATENT, scale=0.2), "t": rand(16, 2, scale=0.5),
        "h": rand(16, 16, scale=0.3), "o": rand(LATENT, 16, scale=0.4), "ob": rand(LATENT, scale=0.05)}
MIMI = {"in": rand(C, LATENT, scale=0.2), "inb": rand(C, scale=0.1), "out": rand(FRAME, C, scale=0.3)}
for name in ["conv0", "res0_conv0", "res1_conv0", "res2_conv0", "conv_final"]:
    MIMI[name] = rand(C, C, 3, scale=0.25)
for name in ["res0_conv1", "res1_conv1", "res2_conv1"]:
    MIMI[name] = rand(C, C, 1, scale=0.25)
ENCODER = {"a": rand(C, FRAME, scale=0.05), "b": rand(D, C, scale=0.5)}

fp = lambda shape: ttype("fp32", shape)  # noqa: E731


# --- the transformer models ----------------------------------------------------------------------
def shared_weights(p):
    for key, value in W.items():
        p.weight("w_" + key, value)
    p.const("zeros2", "int32", [2], p.ints([0, 0]))
    p.const("kv_extent", "int32", [5], p.ints([2, 1, 1, HEADS, HD]))
    p.const("slots", "fp32", [CTX], p.blob(np.arange(CTX, dtype=np.float32), "fp32"))


def layer(p, i, x, pos_out):
    n = f"l{i}_"
    p.op(fp([1, RANK]), n + "z", "linear", x=x, weight="w_down")
    for part in "kvq":
        p.op(fp([1, D]), n + part, "linear", x=n + "z", weight="w_" + part)
    p.op(fp([2, D]), n + "kv", "concat", values=f"({n}k, {n}v)", axis=p.int_(0), interleave=p.bool_(False))
    p.op(fp([2, 1, 1, HEADS, HD]), n + "kv5", "reshape", x=n + "kv", shape=p.ints([2, 1, 1, HEADS, HD]))
    p.op(ttype("int32", [1]), n + "pos", "cast", x=f"position{i}", dtype=p.string("int32"))
    p.op(ttype("int32", [5]), n + "begin", "concat", values=f"(zeros2, {n}pos, zeros2)", axis=p.int_(0),
         interleave=p.bool_(False))
    p.op(ttype("int32", [5]), n + "end", "add", x=n + "begin", y="kv_extent")
    cache = CACHE_OUT[i]
    p.op(fp([2, 1, CTX, HEADS, HD]), cache, "slice_update", x=f"cache{i}", update=n + "kv5", begin=n + "begin",
         end=n + "end")
    for part, first in (("keys", 0), ("values", 1)):
        p.op(fp([1, 1, CTX, HEADS, HD]), n + part + "5", "slice_by_index", x=cache, begin=p.ints([first, 0, 0, 0, 0]),
             end=p.ints([first + 1, 1, CTX, HEADS, HD]))
        p.op(fp([CTX, HEADS, HD]), n + part + "3", "reshape", x=n + part + "5", shape=p.ints([CTX, HEADS, HD]))
        p.op(fp([HEADS, CTX, HD]), n + part, "transpose", x=n + part + "3", perm=p.ints([1, 0, 2]))
    p.op(fp([HEADS, 1, HD]), n + "q3", "reshape", x=n + "q", shape=p.ints([HEADS, 1, HD]))
    p.op(fp([HEADS, 1, CTX]), n + "scores", "matmul", x=n + "q3", y=n + "keys", transpose_x=p.bool_(False),
         transpose_y=p.bool_(True))
    p.op(fp([HEADS, 1, CTX]), n + "scaled", "mul", x=n + "scores", y=p.float_(0.125))
    p.op(ttype("bool", [CTX]), n + "mask", "less_equal", x="slots", y=f"position{i}")
    p.op(fp([HEADS, 1, CTX]), n + "masked", "select", cond=n + "mask", a=n + "scaled", b=p.float_(-1e9))
    p.op(fp([HEADS, 1, CTX]), n + "attn", "softmax", x=n + "masked", axis=p.int_(-1))
    p.op(fp([HEADS, 1, HD]), n + "o3", "matmul", x=n + "attn", y=n + "values", transpose_x=p.bool_(False),
         transpose_y=p.bool_(False))
    p.op(fp([1, D]), n + "o", "reshape", x=n + "o3", shape=p.ints([1, D]))
    p.op(fp([1, RANK]), n + "od", "linear", x=n + "o", weight="w_odown")
    p.op(fp([1, D]), n + "ou", "linear", x=n + "od", weight="w_oup")
    p.op(fp([1, D]), n + "out", "add", x=x, y=n + "ou")
    p.op(fp([1]), pos_out, "add", x=f"position{i}", y=p.float_(1.0))
    return n + "out"


def cache_params():
    return ([f"{fp([2, 1, CTX, HEADS, HD])} cache{i}" for i in range(LAYERS)] +
            [f"{fp([1])} position{i}" for i in range(LAYERS)])


def cond_step():
    p = mlprogram.Program()
    shared_weights(p)
    p.op(fp([1, D]), "x0", "reshape", x="conditioning", shape=p.ints([1, D]))
    x = "x0"
    for i in range(LAYERS):
        x = layer(p, i, x, COND_POS[i])
    params = [f"{fp([1, 1, D])} conditioning"] + cache_params()
    return p.text(params, CACHE_OUT + COND_POS), p.weights


def flowlm_step():
    p = mlprogram.Program()
    shared_weights(p)
    p.weight("w_in", IN_W)
    p.weight("w_eos", EOS_W)
    p.op(fp([1, LATENT]), "seq2", "reshape", x="sequence", shape=p.ints([1, LATENT]))
    p.op(fp([1, LATENT]), "bos2", "reshape", x="bos_emb", shape=p.ints([1, LATENT]))
    p.op(ttype("bool", [1, LATENT]), "is_nan", "not_equal", x="seq2", y="seq2")
    p.op(fp([1, LATENT]), "start", "select", cond="is_nan", a="bos2", b="seq2")
    p.op(fp([1, D]), "x0", "linear", x="start", weight="w_in")
    x = "x0"
    for i in range(LAYERS):
        x = layer(p, i, x, FLOW_POS[i])
    p.op(fp([1, 1, D]), "input", "reshape", x=x, shape=p.ints([1, 1, D]))
    p.op(fp([1, 1]), "eos_h", "linear", x=x, weight="w_eos")
    p.op(fp([1]), "eos_a", "mul", x="position0", y=p.float_(EOS_RATE))
    p.op(fp([1]), "eos_s", "sin", x="eos_a")
    p.op(fp([1]), "eos_p", "mul", x="eos_s", y=p.float_(EOS_SCALE))
    p.op(fp([1]), "eos_q", "sub", x="eos_p", y=p.float_(EOS_OFFSET))
    p.op(fp([1, 1]), "var_2582", "add", x="eos_h", y="eos_q")
    params = [f"{fp([1, 1, LATENT])} sequence", f"{fp([LATENT])} bos_emb"] + cache_params()
    return p.text(params, ["input", "var_2582"] + CACHE_OUT + FLOW_POS), p.weights


def flow_decoder():
    p = mlprogram.Program()
    for key, value in FLOW.items():
        p.weight("f_" + key, value)
    p.op(fp([1, 16]), "c", "linear", x="transformer_out", weight="f_c")
    p.op(fp([1, 16]), "l", "linear", x="latent", weight="f_l")
    p.op(fp([1, 2]), "st", "concat", values="(s, t)", axis=p.int_(1), interleave=p.bool_(False))
    p.op(fp([1, 16]), "te", "linear", x="st", weight="f_t")
    p.op(fp([1, 16]), "cl", "add", x="c", y="l")
    p.op(fp([1, 16]), "sum", "add", x="cl", y="te")
    p.op(fp([1, 16]), "h", "tanh", x="sum")
    p.op(fp([1, 16]), "hh", "linear", x="h", weight="f_h")
    p.op(fp([1, 16]), "hs", "silu", x="hh")
    p.op(fp([1, 16]), "h2", "add", x="h", y="hs")
    p.op(fp([1, LATENT]), "var_1093", "linear", x="h2", weight="f_o", bias="f_ob")
    params = [f"{fp([1, D])} transformer_out", f"{fp([1, LATENT])} latent", f"{fp([1, 1])} s", f"{fp([1, 1])} t"]
    return p.text(params, ["var_1093"]), p.weights


# --- the Mimi decoder ----------------------------------------------------------------------------
MIMI_STATES = [  # (state, output, shape)
    ("upsample_partial", "var_82", [1, C]),
    ("attn0_cache", "var_262", [2, 1, RING, C]), ("attn0_offset", "var_840", [1]),
    ("attn0_end_offset", "new_end_offset_1", [1]),
    ("attn1_cache", "var_479", [2, 1, RING, C]), ("attn1_offset", "var_843", [1]),
    ("attn1_end_offset", "new_end_offset", [1]),
    ("conv0_prev", "var_607", [1, C, 2]), ("conv0_first", "conv0_first", [1]),
    ("convtr0_partial", "var_634", [1, C]),
    ("res0_conv0_prev", "var_660", [1, C, 2]), ("res0_conv0_first", "res0_conv0_first", [1]),
    ("res0_conv1_prev", "res0_conv1_prev", [1, C, 1]), ("res0_conv1_first", "res0_conv1_first", [1]),
    ("convtr1_partial", "var_700", [1, C]),
    ("res1_conv0_prev", "var_726", [1, C, 2]), ("res1_conv0_first", "res1_conv0_first", [1]),
    ("res1_conv1_prev", "res1_conv1_prev", [1, C, 1]), ("res1_conv1_first", "res1_conv1_first", [1]),
    ("convtr2_partial", "var_766", [1, C]),
    ("res2_conv0_prev", "var_792", [1, C, 2]), ("res2_conv0_first", "res2_conv0_first", [1]),
    ("res2_conv1_prev", "res2_conv1_prev", [1, C, 1]), ("res2_conv1_first", "res2_conv1_first", [1]),
    ("conv_final_prev", "var_824", [1, C, 2]), ("conv_final_first", "conv_final_first", [1]),
]
OUT_OF = {state: out for state, out, _ in MIMI_STATES}


def mimi_initial_state():
    """Initial values: small nonzero contexts, so that carrying them matters; offsets left out of
    the manifest for attn1 (the loader adds them as 0)."""
    state = {}
    for k, (name, _, shape) in enumerate(MIMI_STATES):
        if name.startswith("attn1_") and "offset" in name:
            continue
        if "offset" in name or name.endswith("_first"):
            state[name] = np.zeros(shape, dtype=np.float32)
        elif name.endswith("cache"):
            state[name] = np.zeros(shape, dtype=np.float32)
        else:
            state[name] = f32(np.sin(np.arange(np.prod(shape)) * 0.7 + k).reshape(shape) * 0.1)
    return state


def mimi_decoder(audio_dtype):
    p = mlprogram.Program()
    for key, value in MIMI.items():
        p.weight("m_" + key, value)
    p.const("ring_slots", "fp32", [RING], p.inline(np.arange(RING, dtype=np.float32), "fp32"))
    p.const("ring_extent", "int32", [4], p.ints([2, 1, 1, C]))
    p.op(fp([1, C]), "z", "linear", x="latent", weight="m_in", bias="m_inb")
    p.op(fp([1, C]), "u", "add", x="z", y="upsample_partial")
    p.op(fp([1, C]), OUT_OF["upsample_partial"], "mul", x="z", y=p.float_(0.5))

    def attention(a, x):
        n = f"a{a}_"
        cache, offset, end = f"attn{a}_cache", f"attn{a}_offset", f"attn{a}_end_offset"
        p.op(ttype("int32", [1]), n + "off", "cast", x=offset, dtype=p.string("int32"))
        p.op(ttype("int32", [1]), n + "slot", "mod", x=n + "off", y=p.int_(RING))
        p.op(ttype("int32", [4]), n + "begin", "concat", values=f"({p.ints([0, 0])}, {n}slot, {p.ints([0])})",
             axis=p.int_(0), interleave=p.bool_(False))
        p.op(ttype("int32", [4]), n + "end", "add", x=n + "begin", y="ring_extent")
        p.op(fp([2, C]), n + "kv", "concat", values=f"({x}, {x})", axis=p.int_(0), interleave=p.bool_(False))
        p.op(fp([2, 1, 1, C]), n + "kv4", "reshape", x=n + "kv", shape=p.ints([2, 1, 1, C]))
        new_cache = OUT_OF[cache]
        p.op(fp([2, 1, RING, C]), new_cache, "slice_update", x=cache, update=n + "kv4", begin=n + "begin", end=n + "end")
        for part, first in (("keys", 0), ("values", 1)):
            p.op(fp([1, 1, RING, C]), n + part + "4", "slice_by_index", x=new_cache, begin=p.ints([first, 0, 0, 0]),
                 end=p.ints([first + 1, 1, RING, C]))
            p.op(fp([RING, C]), n + part, "reshape", x=n + part + "4", shape=p.ints([RING, C]))
        p.op(fp([1, RING]), n + "scores", "matmul", x=x, y=n + "keys", transpose_x=p.bool_(False),
             transpose_y=p.bool_(True))
        p.op(fp([1, RING]), n + "scaled", "mul", x=n + "scores", y=p.float_(0.35355339))
        p.op(fp([1]), n + "end1", "add", x=end, y=p.float_(1.0))
        p.op(fp([1]), OUT_OF[end], "minimum", x=n + "end1", y=p.float_(float(RING)))
        p.op(ttype("bool", [RING]), n + "mask", "less", x="ring_slots", y=OUT_OF[end])
        p.op(fp([1, RING]), n + "masked", "select", cond=n + "mask", a=n + "scaled", b=p.float_(-1e9))
        p.op(fp([1, RING]), n + "attn", "softmax", x=n + "masked", axis=p.int_(-1))
        p.op(fp([1, C]), n + "o", "matmul", x=n + "attn", y=n + "values", transpose_x=p.bool_(False),
             transpose_y=p.bool_(False))
        p.op(fp([1]), OUT_OF[offset], "add", x=offset, y=p.float_(1.0))
        return p.op(fp([1, C]), n + "out", "add", x=x, y=n + "o")

    def conv(name, x, kernel):
        if kernel == 3:
            p.op(fp([1, C, 3]), name + "_full", "concat", values=f"({name}_prev, {x})", axis=p.int_(2),
                 interleave=p.bool_(False))
            p.op(fp([1, C, 2]), OUT_OF[name + "_prev"], "slice_by_index", x=name + "_full", begin=p.ints([0, 0, 1]),
                 end=p.ints([1, C, 3]))
            x = name + "_full"
        return p.op(fp([1, C, 1]), name + "_y", "conv", x=x, weight="m_" + name, strides=p.ints([1]),
                    pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))

    x = attention(1, attention(0, "u"))
    p.op(fp([1, C, 1]), "x3", "reshape", x=x, shape=p.ints([1, C, 1]))
    x = conv("conv0", "x3", 3)
    for s in range(3):
        p.op(fp([1, C]), f"t{s}_x", "reshape", x=x, shape=p.ints([1, C]))
        p.op(fp([1, C]), f"t{s}_y", "add", x=f"t{s}_x", y=f"convtr{s}_partial")
        p.op(fp([1, C]), OUT_OF[f"convtr{s}_partial"], "mul", x=f"t{s}_x", y=p.float_(0.25))
        p.op(fp([1, C]), f"t{s}_e", "elu", x=f"t{s}_y", alpha=p.float_(1.0))
        p.op(fp([1, C, 1]), f"t{s}_out", "reshape", x=f"t{s}_e", shape=p.ints([1, C, 1]))
        p.op(fp([1, C, 1]), f"r{s}_e0", "elu", x=f"t{s}_out", alpha=p.float_(1.0))
        conv(f"res{s}_conv0", f"r{s}_e0", 3)
        p.op(fp([1, C, 1]), f"r{s}_e1", "elu", x=f"res{s}_conv0_y", alpha=p.float_(1.0))
        conv(f"res{s}_conv1", f"r{s}_e1", 1)
        x = p.op(fp([1, C, 1]), f"r{s}_out", "add", x=f"t{s}_out", y=f"res{s}_conv1_y")
    p.op(fp([1, C, 1]), "final_e", "elu", x=x, alpha=p.float_(1.0))
    conv("conv_final", "final_e", 3)
    p.op(fp([1, C]), "f2", "reshape", x="conv_final_y", shape=p.ints([1, C]))
    p.op(fp([1, C]), "ft", "tanh", x="f2")
    p.op(fp([1, FRAME]), "audio2", "linear", x="ft", weight="m_out")
    p.op(fp([1, FRAME]), "audio_scaled", "mul", x="audio2", y=p.float_(0.5))
    if audio_dtype == "fp16":
        p.op(fp([1, 1, FRAME]), "audio32", "reshape", x="audio_scaled", shape=p.ints([1, 1, FRAME]))
        p.op(ttype("fp16", [1, 1, FRAME]), "var_821", "cast", x="audio32", dtype=p.string("fp16"))
    else:
        p.op(fp([1, 1, FRAME]), "var_821", "reshape", x="audio_scaled", shape=p.ints([1, 1, FRAME]))
    params = [f"{fp([1, LATENT])} latent"] + [f"{fp(shape)} {name}" for name, _, shape in MIMI_STATES]
    return p.text(params, ["var_821"] + [out for _, out, _ in MIMI_STATES]), p.weights


def mimi_encoder():
    p = mlprogram.Program()
    p.weight("e_a", ENCODER["a"])
    p.weight("e_b", ENCODER["b"])
    p.op(fp([1, None, FRAME]), "frames", "reshape", x="audio", shape=p.ints([1, -1, FRAME]))
    p.op(fp([1, None, C]), "h", "linear", x="frames", weight="e_a")
    p.op(fp([1, None, C]), "ht", "tanh", x="h")
    p.op(fp([1, None, D]), "conditioning", "linear", x="ht", weight="e_b")
    return p.text([f"{fp([1, 1, None])} audio"], ["conditioning"]), p.weights


# --- the torch reference -------------------------------------------------------------------------
T = {k: torch.from_numpy(v) for k, v in W.items()}


def ref_layer(x, cache, position):
    z = x @ T["down"].T
    k, v, q = z @ T["k"].T, z @ T["v"].T, z @ T["q"].T
    pos = int(position.item())
    cache = cache.clone()
    cache[0, 0, pos] = k.reshape(HEADS, HD)
    cache[1, 0, pos] = v.reshape(HEADS, HD)
    keys = cache[0, 0].permute(1, 0, 2)
    values = cache[1, 0].permute(1, 0, 2)
    scores = (q.reshape(HEADS, 1, HD) @ keys.transpose(1, 2)) * 0.125
    mask = torch.arange(CTX, dtype=torch.float32) <= position
    scores = torch.where(mask, scores, torch.tensor(-1e9))
    o = (torch.softmax(scores, dim=-1) @ values).reshape(1, D)
    return x + (o @ T["odown"].T) @ T["oup"].T, cache, position + 1


def ref_transformer(x, state):
    caches, positions = state
    for i in range(LAYERS):
        x, caches[i], positions[i] = ref_layer(x, caches[i], positions[i])
    return x


def ref_flowlm(sequence, bos, state):
    start = torch.where(torch.isnan(sequence), bos, sequence).reshape(1, LATENT)
    position0 = state[1][0].clone()
    h = ref_transformer(start @ torch.from_numpy(IN_W).T, state)
    eos = (h @ torch.from_numpy(EOS_W).T).reshape(1) + (torch.sin(position0 * EOS_RATE) * EOS_SCALE - EOS_OFFSET)
    return h, float(eos[0])


def ref_flow(conditioning, latent, s, t):
    F = {k: torch.from_numpy(v) for k, v in FLOW.items()}
    h = torch.tanh(conditioning @ F["c"].T + latent @ F["l"].T + torch.tensor([[s, t]], dtype=torch.float32) @ F["t"].T)
    h2 = h + torch.nn.functional.silu(h @ F["h"].T)
    return h2 @ F["o"].T + F["ob"]


def ref_mimi(latent, st):
    M = {k: torch.from_numpy(v) for k, v in MIMI.items()}
    z = latent @ M["in"].T + M["inb"]
    u = z + st["upsample_partial"]
    st["upsample_partial"] = z * 0.5

    def attention(a, x):
        cache = st[f"attn{a}_cache"].clone()
        slot = int(st[f"attn{a}_offset"].item()) % RING
        cache[0, 0, slot] = x[0]
        cache[1, 0, slot] = x[0]
        end = torch.minimum(st[f"attn{a}_end_offset"] + 1, torch.tensor([float(RING)]))
        scores = (x @ cache[0, 0].T) * 0.35355339
        scores = torch.where(torch.arange(RING, dtype=torch.float32) < end, scores, torch.tensor(-1e9))
        o = torch.softmax(scores, dim=-1) @ cache[1, 0]
        st[f"attn{a}_cache"], st[f"attn{a}_end_offset"] = cache, end
        st[f"attn{a}_offset"] = st[f"attn{a}_offset"] + 1
        return x + o

    def conv(name, x, kernel):
        if kernel == 3:
            x = torch.cat([st[name + "_prev"], x], dim=2)
            st[name + "_prev"] = x[:, :, 1:]
        return torch.nn.functional.conv1d(x, M[name])

    elu = torch.nn.functional.elu
    x = conv("conv0", attention(1, attention(0, u)).reshape(1, C, 1), 3)
    for s in range(3):
        xs = x.reshape(1, C)
        y = elu(xs + st[f"convtr{s}_partial"])
        st[f"convtr{s}_partial"] = xs * 0.25
        t_out = y.reshape(1, C, 1)
        r = conv(f"res{s}_conv1", elu(conv(f"res{s}_conv0", elu(t_out), 3)), 1)
        x = t_out + r
    f = conv("conv_final", elu(x), 3).reshape(1, C)
    return (torch.tanh(f) @ M["out"].T * 0.5).reshape(FRAME)


class Xoshiro:
    M = (1 << 64) - 1

    def __init__(self, seed):
        self.s = []
        for i in range(1, 5):
            z = (seed + i * 0x9E3779B97F4A7C15) & self.M
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.M
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.M
            self.s.append(z ^ (z >> 31))

    def next(self):
        s, M = self.s, self.M
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M  # noqa: E731
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)  # noqa: E702
        return result

    def bounded(self, b):
        m = (self.next() & 0xFFFFFFFF) * b
        if (m & 0xFFFFFFFF) < b:
            threshold = ((1 << 32) - b) % b
            while (m & 0xFFFFFFFF) < threshold:
                m = (self.next() & 0xFFFFFFFF) * b
        return m >> 32


def noise(generator, temperature):
    sigma = np.float32(np.sqrt(np.float32(temperature)))
    x = np.zeros(LATENT, dtype=np.float32)
    for j in range(LATENT):
        u1 = np.float32(generator.bounded(16777217)) * np.float32(2.0 ** -24) + np.float32(2.0 ** -149)
        u2 = np.float32(generator.bounded(16777217)) * np.float32(2.0 ** -24)
        x[j] = sigma * np.sqrt(np.float32(-2.0) * np.log(u1)) * np.cos(np.float32(6.2831850) * u2)
    return torch.from_numpy(x)


def synthesize(chunks, tokens_of, voice, bos, temperature, seed):
    """The pipeline: prefill, flowlm steps with the end-of-speech rule, Euler flow steps, Mimi."""
    table = lambda t: torch.tensor([table_value(t * D + j) for j in range(D)], dtype=torch.float32)  # noqa: E731
    generator = Xoshiro(seed)
    mimi = {k: torch.from_numpy(v.copy()) for k, v in mimi_initial_state().items()}
    for name in ["attn1_offset", "attn1_end_offset"]:
        mimi[name] = torch.zeros(1)
    frames, eos_steps = [], []
    for chunk in chunks:
        words = len(chunk.split())
        after = (1 if words >= 5 else 3) + 2
        budget = int((words + 2) * 12.5)
        state = ([torch.zeros(2, 1, CTX, HEADS, HD) for _ in range(LAYERS)], [torch.zeros(1) for _ in range(LAYERS)])
        for i in range(voice.shape[0]):
            ref_transformer(voice[i].reshape(1, D), state)
        for t in tokens_of(chunk):
            ref_transformer(table(t).reshape(1, D), state)
        sequence = torch.full((LATENT,), float("nan"))
        eos_step, step = None, 0
        while True:
            h, logit = ref_flowlm(sequence, bos, state)
            if logit > -4.0 and eos_step is None:
                eos_step = step
            if eos_step is not None and step >= eos_step + after:
                break
            x = noise(generator, temperature)
            for k in range(8):
                v = ref_flow(h, x.reshape(1, LATENT), k * (1 / 8), (k + 1) * (1 / 8)).reshape(LATENT)
                x = x + v * np.float32(1 / 8)
            frames.append(ref_mimi(x.reshape(1, LATENT), mimi))
            sequence = x
            if step + 1 == budget:
                break
            step += 1
        eos_steps.append(eos_step)
    return torch.cat(frames).numpy(), eos_steps


# --- writing -------------------------------------------------------------------------------------
def spm_ids(text):
    out = subprocess.run(["spm_encode", f"--model={os.path.join(OUT, 'tokenizer.model')}", "--output_format=id"],
                         input=text + "\n", capture_output=True, text=True, check=True).stdout
    return [int(v) for v in out.split()]


def write_repo():
    shutil.rmtree(REPO, ignore_errors=True)
    models = {"cond_step": cond_step(), "flowlm_step": flowlm_step(), "flow_decoder": flow_decoder(),
              "mimi_decoder_v2": mimi_decoder("fp32"), "mimi_decoder_fp16": mimi_decoder("fp16"),
              "mimi_encoder": mimi_encoder()}
    for name, (text, weights) in models.items():
        folder = REPO if name != "mimi_decoder_fp16" else os.path.join(OUT, "variants")
        mlprogram.write_model_folder(os.path.join(folder, name.replace("_fp16", "_v2") + ".mlmodelc"), text, weights)
    constants = os.path.join(REPO, "constants_bin")
    os.makedirs(os.path.join(constants, "mimi_init_state"))
    shutil.copy(os.path.join(OUT, "tokenizer.model"), constants)
    f32(np.sin(np.arange(LATENT) * 0.3) * 0.5).tofile(os.path.join(constants, "bos_emb.bin"))
    manifest = {"format": 1, "mimi_init_state": {}}
    for name, value in mimi_initial_state().items():
        nbytes = 0 if not value.any() else value.nbytes
        manifest["mimi_init_state"][name] = {"shape": list(value.shape), "bytes": nbytes}
        if nbytes:
            value.tofile(os.path.join(constants, "mimi_init_state", name + ".bin"))
    with open(os.path.join(constants, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


def main():
    torch.set_num_threads(1)
    write_repo()
    bos = torch.from_numpy(np.fromfile(os.path.join(REPO, "constants_bin", "bos_emb.bin"), dtype=np.float32))
    voice = torch.tensor([voice_value(i) for i in range(VOICE_FRAMES * D)], dtype=torch.float32).reshape(-1, D)
    cases = []
    # A voice of a few frames stands for a cloned one and keeps the cheaper cases fast.
    for chunks, voice_frames, temperature, seed in [
        (["The quick brown fox jumps."], VOICE_FRAMES, 0.7, 42),
        (["Peter Piper picked a peck of pickled peppers, and the quick brown fox jumps over the lazy dog.",
          "She sells sea shells by the sea shore, while the rain in Spain stays mainly in the plain."], 2, 0.5, 7),
        (["She sells sea shells daily."], 2, 0.7, 1234),
    ]:
        assert all(len(c.split()) >= 5 for c in chunks)  # no padding: spm_encode would collapse it
        samples, eos_steps = synthesize(chunks, spm_ids, voice[:voice_frames], bos, temperature, seed)
        cases.append({"text": " ".join(chunks), "chunks": chunks,
                      "voice": "alba" if voice_frames == VOICE_FRAMES else voice_frames,
                      "temperature": temperature, "seed": seed, "tokens": [spm_ids(c) for c in chunks],
                      "frameCount": len(samples) // FRAME, "eosSteps": eos_steps,
                      "samplesHead": [float(v) for v in samples[:64]],
                      "samplesEvery211": [float(v) for v in samples[::211]],
                      "sampleSum": float(np.sum(samples.astype(np.float64)))})
        print(f"{chunks}: {len(samples) // FRAME} frames, eos {eos_steps}")
    with open(os.path.join(OUT, "synthesis_reference.json"), "w") as f:
        json.dump({"cases": cases}, f)
        f.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the small compiled-model folders the Core ML stand-in is tested with.

Each fixture is a folder NAME.mlmodelc (model.mil, weights/weight.bin, an empty coremldata.bin)
plus NAME.json holding the inputs and the outputs that PyTorch / NumPy compute independently:

  {"atol": .., "rtol": .., "stateful": bool,
   "steps": [{"inputs": {name: {"shape", "dataType", "values"}}, "outputs": {name: {...}}}]}

Steps of a stateful fixture run in order on one state; other steps are independent.
Run with Debian's interpreter: /usr/bin/python3 tools/coreml-fixtures/generate.py [OUT_DIR]
(default tests/fixtures/coreml).
"""

import json
import os
import sys

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "coreml")

rng = np.random.default_rng(20261214)
torch.manual_seed(7)

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import BITS, CODES, Program, Weights, array_entry, hexf, ttype, write_model_folder  # noqa: E402,F401


def write(name, program_text, weights, steps, atol=1e-4, rtol=1e-4, stateful=False):
    write_model_folder(os.path.join(OUT, name + ".mlmodelc"), program_text, weights)
    with open(os.path.join(OUT, name + ".json"), "w") as f:
        json.dump({"atol": atol, "rtol": rtol, "stateful": stateful, "steps": steps}, f)
        f.write("\n")


def t(a):
    return torch.tensor(np.asarray(a), dtype=torch.float32)


# ---------------------------------------------------------------------------------------------
def conv_stack():
    """conv1d with stride/groups/same padding, conv2d with custom padding and dilation, a
    depthwise conv2d with same_lower, relu, max and avg pooling; long spelling, ios16."""
    p = Program(long_spelling=True, opset="ios16")
    x = rng.standard_normal((1, 4, 11)).astype(np.float32)
    w1 = rng.standard_normal((6, 2, 3)).astype(np.float32) * 0.5
    b1 = rng.standard_normal(6).astype(np.float32)
    w2 = rng.standard_normal((4, 1, 3, 3)).astype(np.float32) * 0.5
    w3 = rng.standard_normal((4, 1, 2, 2)).astype(np.float32) * 0.5
    w4 = rng.standard_normal((8, 1, 3, 3)).astype(np.float32) * 0.5

    xt = t(x)
    c1 = torch.nn.functional.conv1d(torch.nn.functional.pad(xt, (1, 1)), t(w1), t(b1), stride=2, groups=2)
    r1 = torch.relu(c1).unsqueeze(1)
    # custom pads: height (1, 0), width (2, 1)
    c2 = torch.nn.functional.conv2d(torch.nn.functional.pad(r1, (2, 1, 1, 0)), t(w2), stride=(1, 2), dilation=(2, 1))
    # same_lower for a 2x2 kernel: one cell of padding before, none after
    c3 = torch.nn.functional.conv2d(torch.nn.functional.pad(c2, (1, 0, 1, 0)), t(w3), groups=4)
    mp = torch.nn.functional.max_pool2d(torch.nn.functional.pad(c3, (0, 1, 0, 1), value=-np.inf), 2, 2)
    ones = torch.ones_like(c3)
    num = torch.nn.functional.avg_pool2d(torch.nn.functional.pad(c3, (1, 1, 1, 1)), 3, 1, divisor_override=1)
    den = torch.nn.functional.avg_pool2d(torch.nn.functional.pad(ones, (1, 1, 1, 1)), 3, 1, divisor_override=1)
    ap = num / den
    # depthwise with a channel multiplier of 2, stride 2, dilation 2 along the width
    c4 = torch.nn.functional.conv2d(torch.nn.functional.pad(c3, (2, 2, 1, 1)), t(w4), stride=2, dilation=(1, 2), groups=4)
    shape = lambda a: ttype("fp32", list(a.shape))

    p.weight("w1", w1)
    p.weight("b1", b1)
    p.const("pt_same", "string", [], p.string("same"))
    p.op(shape(c1), "c1", "conv", x="x", weight="w1", bias="b1", strides=p.ints([2]),
         pad_type="pt_same", pad=p.ints([0, 0]), dilations=p.ints([1]), groups=p.int_(2))
    p.op(shape(c1), "r1", "relu", x="c1")
    p.op(shape(r1), "r1e", "expand_dims", x="r1", axes=p.ints([1]))
    p.weight("w2", w2)
    p.op(shape(c2), "c2", "conv", x="r1e", weight="w2", strides=p.ints([1, 2]),
         pad_type=p.string("custom"), pad=p.ints([1, 0, 2, 1]), dilations=p.ints([2, 1]), groups=p.int_(1))
    p.weight("w3", w3)
    p.op(shape(c3), "c3", "conv", x="c2", weight="w3", strides=p.ints([1, 1]),
         pad_type=p.string("same_lower"), dilations=p.ints([1, 1]), groups=p.int_(4))
    p.weight("w4", w4)
    p.op(shape(c4), "c4", "conv", x="c3", weight="w4", strides=p.ints([2, 2]), pad_type=p.string("custom"),
         pad=p.ints([1, 1, 2, 2]), dilations=p.ints([1, 2]), groups=p.int_(4))
    p.op(shape(mp), "mp", "max_pool", x="c3", kernel_sizes=p.ints([2, 2]),
         strides=p.ints([2, 2]), pad_type=p.string("custom"), pad=p.ints([0, 1, 0, 1]), ceil_mode=p.bool_(False))
    p.op(shape(ap), "ap", "avg_pool", x="c3", kernel_sizes=p.ints([3, 3]),
         strides=p.ints([1, 1]), pad_type=p.string("same"), exclude_padding_from_average=p.bool_(True),
         ceil_mode=p.bool_(False))
    text = p.text([f"{ttype('fp32', [1, 4, 11])} x"], ["c1", "c3", "c4", "mp", "ap"])
    steps = [{"inputs": {"x": array_entry(x)},
              "outputs": {"c1": array_entry(c1.numpy()), "c3": array_entry(c3.numpy()),
                          "c4": array_entry(c4.numpy()),
                          "mp": array_entry(mp.numpy()), "ap": array_entry(ap.numpy())}}]
    write("conv_stack", text, p.weights, steps)


def permute_gates(w):
    """PyTorch LSTM gate blocks (i, f, g, o) -> ML-program order (i, f, o, z=g)."""
    i, f, g, o = np.split(w, 4, axis=0)
    return np.concatenate([i, f, o, g], axis=0)


def lstm_step():
    """A two-layer LSTM step with h/c in and out, as a prediction network exports it."""
    p = Program()
    I, H = 8, 6
    lstm = torch.nn.LSTM(I, H, num_layers=2)
    x = rng.standard_normal((1, 1, I)).astype(np.float32)
    h = rng.standard_normal((2, 1, H)).astype(np.float32)
    c = rng.standard_normal((2, 1, H)).astype(np.float32)
    outs = {}
    layer_in = "x"
    for layer in range(2):
        wih = getattr(lstm, f"weight_ih_l{layer}").detach().numpy()
        whh = getattr(lstm, f"weight_hh_l{layer}").detach().numpy()
        bias = (getattr(lstm, f"bias_ih_l{layer}") + getattr(lstm, f"bias_hh_l{layer}")).detach().numpy()
        p.weight(f"wih{layer}", permute_gates(wih))
        p.weight(f"whh{layer}", permute_gates(whh))
        p.weight(f"b{layer}", permute_gates(bias))
        for state in ("h", "c"):
            p.op(ttype("fp32", [1, H]), f"{state}{layer}", "slice_by_index", x=f"{state}_in",
                 begin=p.ints([layer, 0, 0]), end=p.ints([layer + 1, 1, H]), end_mask=p.bools([False, True, True]),
                 squeeze_mask=p.bools([True, False, False]))
        p.add(f"{ttype('fp32', [1, 1, H])} y{layer}, {ttype('fp32', [1, H])} hn{layer}, {ttype('fp32', [1, H])} cn{layer} = "
              f"lstm(bias = b{layer}, direction = {p.string('forward')}, initial_c = c{layer}, initial_h = h{layer}, "
              f"output_sequence = {p.bool_(True)}, recurrent_activation = {p.string('sigmoid')}, "
              f"cell_activation = {p.string('tanh')}, activation = {p.string('tanh')}, weight_hh = whh{layer}, "
              f"weight_ih = wih{layer}, x = {layer_in})[name = {p.string(f'lstm{layer}')}];")
        layer_in = f"y{layer}"
    p.op(ttype("fp32", [2, 1, H]), "h_out", "stack", values="(hn0, hn1)", axis=p.int_(0))
    p.op(ttype("fp32", [2, 1, H]), "c_out", "stack", values="(cn0, cn1)", axis=p.int_(0))
    p.op(ttype("fp32", [1, 1, H]), "decoder", "identity", x="y1")
    text = p.text([f"{ttype('fp32', [1, 1, I])} x", f"{ttype('fp32', [2, 1, H])} h_in", f"{ttype('fp32', [2, 1, H])} c_in"],
                  ["decoder", "h_out", "c_out"])
    with torch.no_grad():
        y, (hn, cn) = lstm(t(x), (t(h), t(c)))
    steps = [{"inputs": {"x": array_entry(x), "h_in": array_entry(h), "c_in": array_entry(c)},
              "outputs": {"decoder": array_entry(y.numpy()), "h_out": array_entry(hn.numpy()),
                          "c_out": array_entry(cn.numpy())}}]
    write("lstm_step", text, p.weights, steps)


def attention_block():
    """layer_norm -> linear q/k/v -> heads -> masked softmax attention (decomposed and as
    scaled_dot_product_attention) -> linear -> silu; ios18."""
    p = Program(opset="ios18")
    T, D, Hh = 5, 8, 2
    E = D // Hh
    x = rng.standard_normal((1, T, D)).astype(np.float32)
    mask = np.zeros((1, 1, T, T), np.float32)
    mask[..., 3:] = -1e4  # the last two positions are padding
    gamma = rng.standard_normal(D).astype(np.float32)
    beta = rng.standard_normal(D).astype(np.float32)
    wq, wk, wv, wo = (rng.standard_normal((D, D)).astype(np.float32) * 0.4 for _ in range(4))
    bq, bo = rng.standard_normal(D).astype(np.float32), rng.standard_normal(D).astype(np.float32)
    p.weight("gamma", gamma)
    p.weight("beta", beta)
    p.op(ttype("fp32", [1, T, D]), "ln", "layer_norm", x="x", axes=p.ints([-1]), gamma="gamma", beta="beta",
         epsilon=p.float_(1e-5))
    for n, w, b in (("q", wq, bq), ("k", wk, None), ("v", wv, None)):
        p.weight(f"w{n}", w)
        args = {"x": "ln", "weight": f"w{n}"}
        if b is not None:
            p.weight(f"b{n}", b)
            args["bias"] = f"b{n}"
        p.op(ttype("fp32", [1, T, D]), f"{n}_lin", "linear", **args)
        p.op(ttype("fp32", [1, T, Hh, E]), f"{n}_r", "reshape", x=f"{n}_lin", shape=p.ints([1, T, Hh, E]))
        p.op(ttype("fp32", [1, Hh, T, E]), f"{n}_h", "transpose", x=f"{n}_r", perm=p.ints([0, 2, 1, 3]))
    p.op(ttype("fp32", [1, Hh, T, T]), "scores", "matmul", x="q_h", y="k_h", transpose_x=p.bool_(False),
         transpose_y=p.bool_(True))
    p.op(ttype("fp32", [1, Hh, T, T]), "scaled", "mul", x="scores", y=p.float_(1 / np.sqrt(E)))
    p.op(ttype("fp32", [1, Hh, T, T]), "masked", "add", x="scaled", y="mask")
    p.op(ttype("fp32", [1, Hh, T, T]), "probs", "softmax", x="masked", axis=p.int_(-1))
    p.op(ttype("fp32", [1, Hh, T, E]), "ctx", "matmul", x="probs", y="v_h", transpose_x=p.bool_(False),
         transpose_y=p.bool_(False))
    p.op(ttype("fp32", [1, Hh, T, E]), "sdpa", "scaled_dot_product_attention", query="q_h", key="k_h", value="v_h",
         attn_mask="mask")
    p.op(ttype("fp32", [1, T, Hh, E]), "ctx_t", "transpose", x="ctx", perm=p.ints([0, 2, 1, 3]))
    p.op(ttype("fp32", [1, T, D]), "ctx_r", "reshape", x="ctx_t", shape=p.ints([1, T, D]))
    p.weight("wo", wo)
    p.weight("bo", bo)
    p.op(ttype("fp32", [1, T, D]), "proj", "linear", x="ctx_r", weight="wo", bias="bo")
    p.op(ttype("fp32", [1, T, D]), "y", "silu", x="proj")
    text = p.text([f"{ttype('fp32', [1, T, D])} x", f"{ttype('fp32', [1, 1, T, T])} mask"], ["y", "sdpa", "probs"])

    xt = t(x)
    ln = torch.nn.functional.layer_norm(xt, (D,), t(gamma), t(beta), 1e-5)
    q = (ln @ t(wq).T + t(bq)).reshape(1, T, Hh, E).transpose(1, 2)
    k = (ln @ t(wk).T).reshape(1, T, Hh, E).transpose(1, 2)
    v = (ln @ t(wv).T).reshape(1, T, Hh, E).transpose(1, 2)
    probs = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(E) + t(mask), dim=-1)
    ctx = probs @ v
    y = torch.nn.functional.silu(ctx.transpose(1, 2).reshape(1, T, D) @ t(wo).T + t(bo))
    steps = [{"inputs": {"x": array_entry(x), "mask": array_entry(mask)},
              "outputs": {"y": array_entry(y.numpy()), "sdpa": array_entry(ctx.numpy()),
                          "probs": array_entry(probs.numpy())}}]
    write("attention_block", text, p.weights, steps)


def shape_ops():
    """gather (embedding and negative indices), slices with masks and negative stride, concat,
    split, reshape with -1, transpose, pad (reflect, replicate), tile, squeeze, reductions."""
    p = Program()
    table = rng.standard_normal((10, 4)).astype(np.float32)
    x = rng.standard_normal((2, 3, 4)).astype(np.float32)
    ids = np.array([[3, 0, -1]], np.int32)
    p.weight("table", table)
    p.op(ttype("fp32", [1, 3, 4]), "emb", "gather", x="table", indices="ids", axis=p.int_(0))
    p.op(ttype("fp32", [3, 3, 4]), "cat3", "concat", values="(emb, x)", axis=p.int_(0), interleave=p.bool_(False))
    p.op(ttype("fp32", [3, 3, 2]), "sl", "slice_by_index", x="cat3", begin=p.ints([0, 2, 3]), end=p.ints([0, 0, 0]),
         stride=p.ints([1, -1, -2]), begin_mask=p.bools([True, False, False]), end_mask=p.bools([True, True, True]))
    p.op(ttype("fp32", [2, 4]), "sq", "slice_by_index", x="x", begin=p.ints([0, 1, 0]), end=p.ints([2, 2, 4]),
         squeeze_mask=p.bools([False, True, False]))
    p.add(f"{ttype('fp32', [3, 3, 1])} sp0, {ttype('fp32', [3, 3, 3])} sp1 = split(axis = {p.int_(-1)}, "
          f"split_sizes = {p.ints([1, 3])}, x = cat3)[name = {p.string('split')}];")
    p.op(ttype("fp32", [9, 3]), "rs", "reshape", x="sp1", shape=p.ints([-1, 3]))
    p.op(ttype("fp32", [3, 9]), "tr", "transpose", x="rs", perm=p.ints([1, 0]))
    p.op(ttype("fp32", [2, 3, 7]), "pr", "pad", x="x", pad=p.ints([2, 1]), mode=p.string("reflect"),
         constant_val=p.float_(0))
    p.op(ttype("fp32", [2, 5, 4]), "pe", "pad", x="x", pad=p.ints([1, 1, 0, 0]), mode=p.string("replicate"),
         constant_val=p.float_(0))
    p.op(ttype("fp32", [2, 6, 4]), "tl", "tile", x="x", reps=p.ints([1, 2, 1]))
    p.op(ttype("fp32", [3, 3]), "sq2", "squeeze", x="sp0", axes=p.ints([-1]))
    p.op(ttype("fp32", [2, 1, 4]), "rm", "reduce_mean", x="x", axes=p.ints([1]), keep_dims=p.bool_(True))
    p.op(ttype("int32", [2, 3]), "am", "reduce_argmax", x="x", axis=p.int_(-1), keep_dims=p.bool_(False))
    text = p.text([f"{ttype('fp32', [2, 3, 4])} x", f"{ttype('int32', [1, 3])} ids"],
                  ["cat3", "sl", "sq", "tr", "pr", "pe", "tl", "sq2", "rm", "am"])
    emb = table[np.where(ids < 0, ids + 10, ids)]
    cat3 = np.concatenate([emb, x], 0)
    sp0, sp1 = cat3[..., :1], cat3[..., 1:]
    steps = [{"inputs": {"x": array_entry(x), "ids": array_entry(ids, "int32")},
              "outputs": {"cat3": array_entry(cat3),
                          "sl": array_entry(cat3[:, 2::-1, 3::-2]),
                          "sq": array_entry(x[:, 1, :]),
                          "tr": array_entry(sp1.reshape(-1, 3).T),
                          "pr": array_entry(np.pad(x, [(0, 0), (0, 0), (2, 1)], mode="reflect")),
                          "pe": array_entry(np.pad(x, [(0, 0), (1, 1), (0, 0)], mode="edge")),
                          "tl": array_entry(np.tile(x, (1, 2, 1))),
                          "sq2": array_entry(sp0[..., 0]),
                          "rm": array_entry(x.mean(1, keepdims=True)),
                          "am": array_entry(x.argmax(-1).astype(np.int32), "int32")}}]
    write("shape_ops", text, p.weights, steps)


def fp16_model():
    """fp16 weights, fp16 input and output, computed in fp32 inside (converter idiom: casts at the edges
    are absent because the I/O itself is fp16)."""
    p = Program(opset="ios16")
    x = rng.standard_normal((2, 6)).astype(np.float16)
    w = (rng.standard_normal((5, 6)) * 0.5).astype(np.float16)
    b = rng.standard_normal(5).astype(np.float16)
    p.weight("w", w, "fp16")
    p.const("b", "fp16", [5], p.inline(b, "fp16"))
    p.op(ttype("fp16", [2, 5]), "lin", "linear", x="x", weight="w", bias="b")
    p.op(ttype("fp16", [2, 5]), "y", "gelu", x="lin", mode=p.string("TANH_APPROXIMATION"))
    p.op(ttype("fp32", [2, 5]), "y32", "cast", x="y", dtype=p.string("fp32"))
    text = p.text([f"{ttype('fp16', [2, 6])} x"], ["y", "y32"])
    ref = torch.nn.functional.gelu(t(x.astype(np.float32)) @ t(w.astype(np.float32)).T + t(b.astype(np.float32)),
                                   approximate="tanh").numpy()
    steps = [{"inputs": {"x": array_entry(x.astype(np.float32), "float16")},
              "outputs": {"y": array_entry(ref.astype(np.float16).astype(np.float32), "float16"),
                          "y32": array_entry(ref)}}]
    write("fp16_io", text, p.weights, steps, atol=2e-3, rtol=2e-3)


def constexpr_model():
    """Three compressed weights: affine int8 (attribute form), blockwise int4 with offsets and a
    2-bit grouped palette (input form); each feeds a linear layer."""
    p = Program(opset="ios18")
    x = rng.standard_normal((1, 8)).astype(np.float32)
    # affine int8 per output channel
    q = rng.integers(-128, 127, (4, 8)).astype(np.int8)
    zp = rng.integers(-3, 3, 4).astype(np.int8)
    sc = (rng.random(4) * 0.02 + 0.01).astype(np.float32)
    w_affine = sc[:, None] * (q.astype(np.float32) - zp[:, None])
    p.add(f"{ttype('fp32', [4, 8])} wa = constexpr_affine_dequantize()[axis = {p.int_(0)}, name = {p.string('wa')}, "
          f"quantized_data = {p.blob(q, 'int8')}, scale = {p.inline(sc, 'fp32')}, zero_point = {p.inline(zp, 'int8')}];")
    # blockwise int4, blocks of 4 input columns, with int4 offsets
    d4 = rng.integers(-8, 7, (4, 8)).astype(np.int8)
    s4 = (rng.random((4, 2)) * 0.1 + 0.05).astype(np.float16)
    o4 = rng.integers(-2, 2, (4, 2)).astype(np.int8)
    w_block = s4.astype(np.float32).repeat(4, 1) * (d4.astype(np.float32) - o4.repeat(4, 1))
    p.op(ttype("fp16", [4, 8]), "wb", "constexpr_blockwise_shift_scale", data=p.blob(d4, "int4"),
         scale=p.blob(s4, "fp16") if s4.size >= 10 else p.inline(s4, "fp16"), offset=p.blob(o4, "int4"))
    # 2-bit palette, one palette per pair of output rows
    idx = rng.integers(0, 4, (4, 8)).astype(np.uint8)
    lut = rng.standard_normal((2, 1, 4, 1)).astype(np.float32)
    w_lut = np.stack([lut[r // 2, 0, idx[r], 0] for r in range(4)])
    p.op(ttype("fp32", [4, 8]), "wl", "constexpr_lut_to_dense", indices=p.blob(idx, "uint2"), lut=p.inline(lut, "fp32"))
    p.op(ttype("fp32", [1, 4]), "ya", "linear", x="x", weight="wa")
    p.op(ttype("fp32", [1, 4]), "yb", "linear", x="x", weight="wb")
    p.op(ttype("fp32", [1, 4]), "yl", "linear", x="x", weight="wl")
    text = p.text([f"{ttype('fp32', [1, 8])} x"], ["ya", "yb", "yl"])
    steps = [{"inputs": {"x": array_entry(x)},
              "outputs": {"ya": array_entry(x @ w_affine.T), "yb": array_entry(x @ w_block.T),
                          "yl": array_entry(x @ w_lut.T)}}]
    write("constexpr_weights", text, p.weights, steps, atol=2e-3, rtol=1e-3)


def stateful_model():
    """An accumulator state and a key-value cache row written at a runtime position; two
    predictions on one state."""
    p = Program(opset="ios18")
    p.add(f"{ttype('fp16', [1, 4])} acc_old = read_state(input = acc)[name = {p.string('acc_old')}];")
    p.op(ttype("fp16", [1, 4]), "acc_new", "add", x="acc_old", y="x")
    p.add(f"write_state(data = acc_new, input = acc)[name = {p.string('acc_write')}];")
    p.add(f"{ttype('fp16', [1, 4])} total = read_state(input = acc)[name = {p.string('total')}];")
    p.add(f"{ttype('fp16', [3, 4])} cache_old = read_state(input = cache)[name = {p.string('cache_old')}];")
    p.op(ttype("int32", [1]), "end", "add", x="pos", y=p.ints([1]))
    p.op(ttype("int32", [2]), "b0", "concat", values=f"(pos, {p.ints([0])})", axis=p.int_(0), interleave=p.bool_(False))
    p.op(ttype("int32", [2]), "e0", "concat", values=f"(end, {p.ints([4])})", axis=p.int_(0), interleave=p.bool_(False))
    p.op(ttype("fp16", [3, 4]), "cache_new", "slice_update", x="cache_old", update="x", begin="b0", end="e0")
    p.add("write_state(data = cache_new, input = cache);")
    p.add(f"{ttype('fp16', [3, 4])} cache_now = read_state(input = cache)[name = {p.string('cache_now')}];")
    text = p.text([f"{ttype('fp16', [1, 4])} x", f"{ttype('int32', [1])} pos",
                   f"state<{ttype('fp16', [1, 4])}> acc", f"state<{ttype('fp16', [3, 4])}> cache"],
                  ["total", "cache_now"])
    x1 = np.array([[1, 2, 3, 4]], np.float32)
    x2 = np.array([[0.5, -1, 0.25, 2]], np.float32)
    cache1 = np.zeros((3, 4), np.float32)
    cache1[2] = x1
    cache2 = cache1.copy()
    cache2[0] = x2
    steps = [{"inputs": {"x": array_entry(x1, "float16"), "pos": array_entry(np.array([2], np.int32), "int32")},
              "outputs": {"total": array_entry(x1, "float16"), "cache_now": array_entry(cache1, "float16")}},
             {"inputs": {"x": array_entry(x2, "float16"), "pos": array_entry(np.array([0], np.int32), "int32")},
              "outputs": {"total": array_entry(x1 + x2, "float16"), "cache_now": array_entry(cache2, "float16")}}]
    write("stateful_cache", text, p.weights, steps, stateful=True)


def multi_function_flexible():
    """Two functions (the default named in no metadata: main), a flexible input with ranges."""
    p = Program()
    p.op(ttype("fp32", [1, None]), "y", "mul", x="x", y=p.float_(2.0))
    second = Program()
    second.op(ttype("fp32", [1, None]), "y", "add", x="x", y=second.float_(1.0))
    attrs = (" [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
             "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"x\", [1, 3]}}), "
             "(\"RangeDims\", {{\"x\", [[1, 1], [1, 6]]}})))]")
    params = [f"{ttype('fp32', [1, None])} x"]
    extra = p.function_text("plus_one", params, ["y"], second.lines, attrs)
    text = p.text(params, ["y"], attrs=attrs, extra_functions=[extra])
    x = np.array([[1, 2, 3, 4]], np.float32)
    steps = [{"inputs": {"x": array_entry(x)}, "outputs": {"y": array_entry(x * 2)}}]
    write("two_functions", text, p.weights, steps)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    conv_stack()
    lstm_step()
    attention_block()
    shape_ops()
    fp16_model()
    constexpr_model()
    stateful_model()
    multi_function_flexible()
    print("wrote fixtures to", OUT)

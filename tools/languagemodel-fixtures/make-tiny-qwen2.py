#!/usr/bin/python3
"""Writes three tiny Qwen2-shaped MLX 4-bit model folders for the language-model tests, and the
logits an independent float64 reference (torch, on the dequantised weights) computes for them.

  tiny-qwen2/          random weights, tied embeddings; reference.json holds the expected logits
  tiny-qwen2-rigged/   layers that add nothing and an output head that maps each token of
                       "\\nHé!" to the next one and "!" to <|im_end|>: generation is exactly "Hé!"
  tiny-qwen2-endless/  the rigged model whose end token is <|endoftext|>, which it never produces:
                       "Hé!" then <|im_end|>, <|im_start|>, ESC and BEL, round and round until the
                       context is full

Run: /usr/bin/python3 tools/languagemodel-fixtures/make-tiny-qwen2.py tests/fixtures/languagemodel
"""
import json
import os
import struct
import sys

import numpy as np
import torch

HIDDEN, LAYERS, HEADS, KV_HEADS, INTERMEDIATE, VOCAB = 128, 2, 4, 2, 192, 320
GROUP, BITS = 64, 4
ENDOFTEXT, IM_START, IM_END = 256, 257, 258


# ---- tokenizer -------------------------------------------------------------------------------
def byte_alphabet():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def tokenizer_files(end_text="<|im_end|>"):
    alphabet = byte_alphabet()
    vocab = {alphabet[b]: b for b in range(256)}
    merges = []
    for left, right in [("H", "e"), ("l", "l"), ("He", "ll"), ("Hell", "o"), (" ", "w")]:
        l = "".join(alphabet[b] for b in left.encode())
        r = "".join(alphabet[b] for b in right.encode())
        vocab[l + r] = 259 + len(merges)
        merges.append(l + " " + r)
    pattern = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
               r"\s*[\r\n]+|\s+(?!\S)|\s+")
    tokenizer = {
        "version": "1.0",
        "added_tokens": [
            {"id": ENDOFTEXT, "content": "<|endoftext|>", "special": True},
            {"id": IM_START, "content": "<|im_start|>", "special": True},
            {"id": IM_END, "content": "<|im_end|>", "special": True},
        ],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": merges},
    }
    template = ("{%- for message in messages %}{{- '<|im_start|>' + message.role + '\\n' + message.content + "
                "'<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
                "{%- endif %}")
    config = {"add_bos_token": False, "bos_token": None, "eos_token": end_text, "pad_token": "<|endoftext|>",
              "chat_template": template, "model_max_length": 4096, "tokenizer_class": "Qwen2Tokenizer"}
    return tokenizer, config


# ---- MLX affine quantisation ---------------------------------------------------------------------
def quantize(w):
    """w: float32 [out, in] -> (packed uint32 [out, in*BITS/32], scales f16, biases f16)."""
    out, inp = w.shape
    levels = (1 << BITS) - 1
    g = w.reshape(out, inp // GROUP, GROUP).astype(np.float32)
    w_min, w_max = g.min(axis=2), g.max(axis=2)
    scale = np.maximum((w_max - w_min) / levels, 1e-7)
    negate = np.abs(w_min) <= np.abs(w_max)
    scale = np.where(negate, -scale, scale)
    edge = np.where(np.abs(w_min) > np.abs(w_max), w_min, w_max)
    q0 = np.round(edge / scale)
    nonzero = q0 != 0
    scale = np.where(nonzero, edge / np.where(nonzero, q0, 1), scale)
    bias = np.where(nonzero, edge, 0.0)
    scale16, bias16 = scale.astype(np.float16), bias.astype(np.float16)
    codes = np.clip(np.round((g - bias[..., None]) / scale[..., None]), 0, levels).astype(np.uint32)
    codes = codes.reshape(out, inp)
    per_word = 32 // BITS
    codes = codes.reshape(out, inp // per_word, per_word)
    packed = np.zeros((out, inp // per_word), dtype=np.uint32)
    for i in range(per_word):
        packed |= codes[:, :, i] << np.uint32(BITS * i)
    return packed, scale16, bias16


def dequantize(packed, scales, biases):
    out = packed.shape[0]
    per_word = 32 // BITS
    codes = np.stack([(packed >> np.uint32(BITS * i)) & np.uint32((1 << BITS) - 1) for i in range(per_word)], axis=2)
    codes = codes.reshape(out, -1).astype(np.float64)
    s = np.repeat(scales.astype(np.float64), GROUP, axis=1)
    b = np.repeat(biases.astype(np.float64), GROUP, axis=1)
    return s * codes + b


def write_safetensors(path, tensors):
    header, offset, blobs = {}, 0, []
    dtypes = {np.dtype(np.uint32): "U32", np.dtype(np.float16): "F16", np.dtype(np.float32): "F32"}
    for name in sorted(tensors):
        array = np.ascontiguousarray(tensors[name])
        data = array.tobytes()
        header[name] = {"dtype": dtypes[array.dtype], "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    header["__metadata__"] = {"format": "mlx"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


# ---- the model ---------------------------------------------------------------------------------
def config_json(tied, end_token=IM_END):
    return {"architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": HIDDEN,
            "num_hidden_layers": LAYERS, "intermediate_size": INTERMEDIATE, "num_attention_heads": HEADS,
            "num_key_value_heads": KV_HEADS, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0,
            "max_position_embeddings": 256, "vocab_size": VOCAB, "tie_word_embeddings": tied,
            "hidden_act": "silu", "bos_token_id": ENDOFTEXT, "eos_token_id": end_token, "torch_dtype": "float16",
            "quantization": {"group_size": GROUP, "bits": BITS},
            "quantization_config": {"group_size": GROUP, "bits": BITS}}


def linear_shapes():
    hd = HIDDEN // HEADS
    return {"self_attn.q_proj": (HEADS * hd, HIDDEN, True), "self_attn.k_proj": (KV_HEADS * hd, HIDDEN, True),
            "self_attn.v_proj": (KV_HEADS * hd, HIDDEN, True), "self_attn.o_proj": (HIDDEN, HEADS * hd, False),
            "mlp.gate_proj": (INTERMEDIATE, HIDDEN, False), "mlp.up_proj": (INTERMEDIATE, HIDDEN, False),
            "mlp.down_proj": (HIDDEN, INTERMEDIATE, False)}


def build(dense, tied):
    """dense: name -> float32 array (Linear weights [out, in], biases, norms). Returns the stored
    tensors and the float64 weights the reference uses (quantised ones dequantised)."""
    stored, reference = {}, {}
    for name, w in dense.items():
        quantised = name.endswith(".weight") and w.ndim == 2
        if quantised:
            base = name[:-len(".weight")]
            packed, s, b = quantize(w)
            stored[base + ".weight"], stored[base + ".scales"], stored[base + ".biases"] = packed, s, b
            reference[name] = torch.tensor(dequantize(packed, s, b))
        else:
            stored[name] = w.astype(np.float16)
            reference[name] = torch.tensor(w.astype(np.float16).astype(np.float64))
    return stored, reference


def rms_norm(x, w, eps=1e-6):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, positions):
    # x: [T, heads, hd]; rotate-half form
    hd = x.shape[-1]
    inv = 1000000.0 ** (-torch.arange(0, hd // 2, dtype=torch.float64) * 2 / hd)
    angles = positions[:, None].double() * inv[None, :]
    cos, sin = torch.cos(angles)[:, None, :], torch.sin(angles)[:, None, :]
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)


def reference_logits(weights, tokens, tied):
    """Logits at every position of `tokens`, float64."""
    hd = HIDDEN // HEADS
    T = len(tokens)
    h = weights["model.embed_tokens.weight"][tokens]
    positions = torch.arange(T)
    mask = torch.full((T, T), float("-inf"), dtype=torch.float64).triu(1)
    for l in range(LAYERS):
        p = f"model.layers.{l}."
        a = rms_norm(h, weights[p + "input_layernorm.weight"])
        q = a @ weights[p + "self_attn.q_proj.weight"].T + weights[p + "self_attn.q_proj.bias"]
        k = a @ weights[p + "self_attn.k_proj.weight"].T + weights[p + "self_attn.k_proj.bias"]
        v = a @ weights[p + "self_attn.v_proj.weight"].T + weights[p + "self_attn.v_proj.bias"]
        q = rope(q.view(T, HEADS, hd), positions)
        k = rope(k.view(T, KV_HEADS, hd), positions)
        v = v.view(T, KV_HEADS, hd)
        k = k.repeat_interleave(HEADS // KV_HEADS, dim=1)
        v = v.repeat_interleave(HEADS // KV_HEADS, dim=1)
        scores = torch.einsum("thd,shd->hts", q, k) / np.sqrt(hd) + mask
        attended = torch.einsum("hts,shd->thd", torch.softmax(scores, dim=-1), v).reshape(T, HEADS * hd)
        h = h + attended @ weights[p + "self_attn.o_proj.weight"].T
        a = rms_norm(h, weights[p + "post_attention_layernorm.weight"])
        g = a @ weights[p + "mlp.gate_proj.weight"].T
        u = a @ weights[p + "mlp.up_proj.weight"].T
        h = h + (torch.nn.functional.silu(g) * u) @ weights[p + "mlp.down_proj.weight"].T
    h = rms_norm(h, weights["model.norm.weight"])
    head = weights["model.embed_tokens.weight"] if tied else weights["lm_head.weight"]
    return h @ head.T


def write_folder(folder, stored, tied, end_token=IM_END, end_text="<|im_end|>"):
    os.makedirs(folder, exist_ok=True)
    tokenizer, tokenizer_config = tokenizer_files(end_text)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_json(tied, end_token), f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(tokenizer_config, f, indent=1)
    write_safetensors(os.path.join(folder, "model.safetensors"), stored)


def random_model(rng):
    dense = {"model.embed_tokens.weight": rng.normal(0, 1.0, (VOCAB, HIDDEN)).astype(np.float32),
             "model.norm.weight": rng.uniform(0.8, 1.2, HIDDEN).astype(np.float32)}
    for l in range(LAYERS):
        p = f"model.layers.{l}."
        dense[p + "input_layernorm.weight"] = rng.uniform(0.8, 1.2, HIDDEN).astype(np.float32)
        dense[p + "post_attention_layernorm.weight"] = rng.uniform(0.8, 1.2, HIDDEN).astype(np.float32)
        for name, (out, inp, bias) in linear_shapes().items():
            dense[p + name + ".weight"] = rng.normal(0, 1.0 / np.sqrt(inp), (out, inp)).astype(np.float32)
            if bias:
                dense[p + name + ".bias"] = rng.normal(0, 0.1, out).astype(np.float32)
    return dense


def rigged_model(chain=(10, ord("H"), 0xC3, 0xA9, ord("!"), IM_END)):  # "\n" -> "H" -> "é" (two bytes) -> "!" -> end
    """Every layer adds nothing (zero output projections); embeddings are unit vectors in distinct
    slots; the head row of each chain successor reads its predecessor's slot (the tokens of the
    chain must lie in distinct slots, token % HIDDEN)."""
    dense = {"model.embed_tokens.weight": np.zeros((VOCAB, HIDDEN), np.float32),
             "lm_head.weight": np.zeros((VOCAB, HIDDEN), np.float32),
             "model.norm.weight": np.ones(HIDDEN, np.float32)}
    for token in range(VOCAB):
        dense["model.embed_tokens.weight"][token, token % HIDDEN] = 1.0
    for current, following in zip(chain, chain[1:]):
        dense["lm_head.weight"][following, current % HIDDEN] = 1.0
    for l in range(LAYERS):
        p = f"model.layers.{l}."
        dense[p + "input_layernorm.weight"] = np.ones(HIDDEN, np.float32)
        dense[p + "post_attention_layernorm.weight"] = np.ones(HIDDEN, np.float32)
        for name, (out, inp, bias) in linear_shapes().items():
            dense[p + name + ".weight"] = np.zeros((out, inp), np.float32)
            if bias:
                dense[p + name + ".bias"] = np.zeros(out, np.float32)
    return dense


def main():
    root = sys.argv[1]
    rng = np.random.default_rng(20240611)
    stored, weights = build(random_model(rng), tied=True)
    folder = os.path.join(root, "tiny-qwen2")
    write_folder(folder, stored, tied=True)
    prompt = [IM_START, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, IM_END, 10]
    continuation = [259, 33, 63]
    logits = reference_logits(weights, torch.tensor(prompt + continuation), tied=True)
    reference = {"prompt": prompt, "continuation": continuation,
                 "logits": [logits[len(prompt) - 1 + i].tolist() for i in range(len(continuation) + 1)]}
    with open(os.path.join(root, "tiny-qwen2-reference.json"), "w") as f:
        json.dump(reference, f)

    stored, _ = build(rigged_model(), tied=False)
    write_folder(os.path.join(root, "tiny-qwen2-rigged"), stored, tied=False)

    # A generation that never ends: after "!" come two special tokens and two control characters,
    # and BEL leads back to "H".
    endless = (10, ord("H"), 0xC3, 0xA9, ord("!"), IM_END, IM_START, 0x1B, 0x07, ord("H"))
    stored, _ = build(rigged_model(endless), tied=False)
    write_folder(os.path.join(root, "tiny-qwen2-endless"), stored, tied=False, end_token=ENDOFTEXT,
                 end_text="<|endoftext|>")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Converts a SentencePiece model file (as written by Debian's spm_train) into the two files a
tokenizer folder holds: "tokenizer.json" and "tokenizer_config.json".

Both model types are converted: Unigram (pieces with their log-probability scores) and BPE (the
pieces in rank order and merges recovered from them: every split of a piece into two pieces is a
merge, ranked by the merged piece, so the most probable piece is built first, as SentencePiece
does). Words are marked with "▁" either by a Metaspace pre-tokenizer or by Prepend and Replace
normalisers (--style); byte pieces "<0xXX>" become byte fallback. Only the "identity"
normalisation rule converts: a precompiled character map has no counterpart we read.

    spm_to_tokenizer_json.py MODEL OUTPUT_FOLDER [--style metaspace|normalizers]
"""
import argparse
import json
import os
import struct

MARKER = "\u2581"
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6


def fields(data):
    """(field number, wire type, value) of one protocol-buffer message."""
    at = 0

    def varint():
        nonlocal at
        shift = value = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while at < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            yield number, wire, varint()
        elif wire == 1:
            yield number, wire, data[at:at + 8]
            at += 8
        elif wire == 2:
            length = varint()
            yield number, wire, data[at:at + length]
            at += length
        elif wire == 5:
            yield number, wire, data[at:at + 4]
            at += 4
        else:
            raise ValueError(f"wire type {wire} not expected in a SentencePiece model")


def read_model(path):
    with open(path, "rb") as f:
        data = f.read()
    pieces, trainer, normalizer = [], {}, {"name": "nmt_nfkc", "add_dummy_prefix": True}
    for number, _, value in fields(data):
        if number == 1:
            piece = {"piece": "", "score": 0.0, "type": NORMAL}
            for n, _, v in fields(value):
                if n == 1:
                    piece["piece"] = v.decode("utf-8")
                elif n == 2:
                    piece["score"] = struct.unpack("<f", v)[0]
                elif n == 3:
                    piece["type"] = v
            pieces.append(piece)
        elif number == 2:
            for n, _, v in fields(value):
                if n == 3:
                    trainer["model_type"] = v
                elif n == 35:
                    trainer["byte_fallback"] = bool(v)
        elif number == 3:
            for n, _, v in fields(value):
                if n == 1:
                    normalizer["name"] = v.decode("utf-8")
                elif n == 3:
                    normalizer["add_dummy_prefix"] = bool(v)
    return pieces, trainer, normalizer


def convert(model_path, style):
    pieces, trainer, normalizer = read_model(model_path)
    if normalizer["name"] != "identity":
        raise SystemExit(f"normalisation rule {normalizer['name']!r}: only 'identity' converts")
    kind = {1: "Unigram", 2: "BPE"}.get(trainer.get("model_type", 1))
    if kind is None:
        raise SystemExit("only Unigram and BPE models convert")
    byte_fallback = trainer.get("byte_fallback", False)
    unk_id = next((i for i, p in enumerate(pieces) if p["type"] == UNKNOWN), None)
    unk = pieces[unk_id]["piece"] if unk_id is not None else None

    added = [{"id": i, "content": p["piece"], "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, p in enumerate(pieces) if p["type"] in (UNKNOWN, CONTROL)]
    if kind == "Unigram":
        model = {"type": "Unigram", "unk_id": unk_id, "byte_fallback": byte_fallback,
                 "vocab": [[p["piece"], p["score"] if p["type"] == NORMAL or p["type"] == USER_DEFINED else 0.0]
                           for p in pieces]}
    else:
        vocab = {p["piece"]: i for i, p in enumerate(pieces)}
        merges = []
        for i, p in enumerate(pieces):
            if p["type"] != NORMAL:
                continue
            text = p["piece"]
            for cut in range(1, len(text)):
                left, right = text[:cut], text[cut:]
                if left in vocab and right in vocab:
                    merges.append((i, vocab[left], vocab[right], left, right))
        merges.sort()
        model = {"type": "BPE", "dropout": None, "unk_token": unk, "continuing_subword_prefix": None,
                 "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": byte_fallback,
                 "ignore_merges": False, "vocab": vocab, "merges": [[m[3], m[4]] for m in merges]}

    prepend = "always" if normalizer["add_dummy_prefix"] else "never"
    if style == "metaspace":
        norm = None
        pre = {"type": "Metaspace", "replacement": MARKER, "prepend_scheme": prepend, "split": True}
        decoder = {"type": "Metaspace", "replacement": MARKER, "prepend_scheme": prepend, "split": True}
    else:
        steps = [{"type": "Prepend", "prepend": MARKER}] if normalizer["add_dummy_prefix"] else []
        steps.append({"type": "Replace", "pattern": {"String": " "}, "content": MARKER})
        norm = {"type": "Sequence", "normalizers": steps}
        pre = None
        decoder = {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": MARKER}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    tokenizer = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
                 "normalizer": norm, "pre_tokenizer": pre, "post_processor": None, "decoder": decoder,
                 "model": model}
    names = {p["type"]: p["piece"] for p in pieces if p["type"] in (UNKNOWN,)}
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "model_max_length": 1000000,
              "clean_up_tokenization_spaces": False, "unk_token": names.get(UNKNOWN)}
    for i, p in enumerate(pieces):
        if p["type"] == CONTROL and p["piece"] in ("<s>", "</s>", "<pad>"):
            config[{"<s>": "bos_token", "</s>": "eos_token", "<pad>": "pad_token"}[p["piece"]]] = p["piece"]
    return tokenizer, config


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("output")
    parser.add_argument("--style", choices=["metaspace", "normalizers"], default="metaspace")
    args = parser.parse_args()
    tokenizer, config = convert(args.model, args.style)
    os.makedirs(args.output, exist_ok=True)
    with open(os.path.join(args.output, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(os.path.join(args.output, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

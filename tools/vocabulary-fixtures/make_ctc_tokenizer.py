#!/usr/bin/python3
"""Writes tokenizer.json and tokenizer_config.json beside the CTC fixture models of
tests/fixtures/vocabulary (ctc and ctc06b), as a CTC model folder carries them.

The fixture models' vocabulary spells one letter per token (ids 0 to 25 are a to z, the blank is
1024), so the tokenizer is a Unigram model whose pieces 0 to 25 are the letters: upper case is
folded by Replace normalisers and spaces are dropped, so a text encodes to the ids of its letters
in order. Any other character is the unknown token 1023. Run from the repository root:
    /usr/bin/python3 tools/vocabulary-fixtures/make_ctc_tokenizer.py
"""
import json
import os
import string

OUT = os.path.join("tests", "fixtures", "vocabulary")
SIZE = 1024  # the models' vocabulary; the blank is SIZE
UNK = SIZE - 1


def tokenizer():
    vocab = [[letter, -1.0] for letter in string.ascii_lowercase]
    vocab += [[f"<t{k}>", -1.0] for k in range(len(vocab), SIZE)]
    normalizers = [{"type": "Replace", "pattern": {"String": upper}, "content": upper.lower()}
                   for upper in string.ascii_uppercase]
    normalizers.append({"type": "Replace", "pattern": {"String": " "}, "content": ""})
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": normalizers},
        "pre_tokenizer": None,
        "post_processor": None,
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": UNK, "byte_fallback": False, "vocab": vocab},
    }


def main():
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "unk_token": f"<t{UNK}>"}
    for folder in ("ctc", "ctc06b"):
        with open(os.path.join(OUT, folder, "tokenizer.json"), "w") as f:
            json.dump(tokenizer(), f, ensure_ascii=False, indent=1)
            f.write("\n")
        with open(os.path.join(OUT, folder, "tokenizer_config.json"), "w") as f:
            json.dump(config, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()

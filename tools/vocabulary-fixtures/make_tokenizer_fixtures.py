#!/usr/bin/python3
"""Writes the SentencePiece-style tokenizer fixtures of tests/fixtures/tokenizers/sentencepiece:
three small models trained by Debian's spm_train (package `sentencepiece`, needed here only) and
converted by spm_to_tokenizer_json.py, and texts.json, the texts whose ids the tests check.

    bpe        BPE, byte fallback, words marked by Prepend and Replace normalisers
    bpe-unk    BPE without byte fallback (unknown characters fuse into one unknown token),
               Metaspace pre-tokenizer
    unigram    Unigram without byte fallback, Metaspace pre-tokenizer (transformers.js reads no
               byte fallback in Unigram models; the unit tests cover it)

The expected ids come from an independent implementation of the tokenizer format
(tools/tokenizer-reference/make-sentencepiece-reference.mjs, transformers.js). Run both from the
repository root:
    /usr/bin/python3 tools/vocabulary-fixtures/make_tokenizer_fixtures.py
    (cd /tmp/ref && node $OLDPWD/tools/tokenizer-reference/make-sentencepiece-reference.mjs $OLDPWD/tests/fixtures/tokenizers/sentencepiece)
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from spm_to_tokenizer_json import convert  # noqa: E402

OUT = os.path.join("tests", "fixtures", "tokenizers", "sentencepiece")

CORPUS = """the quick brown fox jumps over the lazy dog
kubernetes clusters schedule containers across the nodes of a data centre
the parakeet model recognises speech and the vocabulary boosts rare terms
please schedule a meeting with doctor nguyen about the quarterly kubectl rollout
our engineers deploy postgres and redis behind an nginx proxy every tuesday
a keyword spotter listens for names like anthropic mistral and llama in the audio
transcripts are rescored when a boosted term sounds close to a recognised word
the weather in zurich and reykjavik was cold while lisbon stayed warm and sunny
"""

MODELS = {
    "bpe": (["--model_type=bpe", "--vocab_size=420", "--byte_fallback=true"], "normalizers"),
    "bpe-unk": (["--model_type=bpe", "--vocab_size=200", "--character_coverage=1.0"], "metaspace"),
    "unigram": (["--model_type=unigram", "--vocab_size=300", "--character_coverage=1.0"], "metaspace"),
}

TEXTS = [
    "the quick brown fox",
    "kubernetes kubectl rollout",
    "Schedule a meeting with Doctor Nguyen",
    "unseen words like zygote and quixotic",
    "café naïve résumé",
    "emoji 😀 and 中文",
    "double  spaces and trailing space ",
    " leading space",
    "tabs\tand\nnewlines",
    "numbers 12345 and punctuation!?",
    "▁marker already",
    "x",
    "",
]


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        corpus = os.path.join(work, "corpus.txt")
        with open(corpus, "w") as f:
            f.write(CORPUS * 4)
        for name, (options, style) in MODELS.items():
            prefix = os.path.join(work, name)
            subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}",
                            "--normalization_rule_name=identity", "--remove_extra_whitespaces=false",
                            "--num_threads=1", "--minloglevel=2", "--hard_vocab_limit=false", *options],
                           check=True, capture_output=True)
            tokenizer, config = convert(prefix + ".model", style)
            folder = os.path.join(OUT, name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
                json.dump(tokenizer, f, ensure_ascii=False, indent=1)
                f.write("\n")
            with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
                json.dump(config, f, ensure_ascii=False, indent=1)
                f.write("\n")
    with open(os.path.join(OUT, "texts.json"), "w", encoding="utf-8") as f:
        json.dump({"models": list(MODELS), "texts": TEXTS}, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

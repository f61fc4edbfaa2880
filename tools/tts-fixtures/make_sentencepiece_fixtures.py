#!/usr/bin/python3
"""Writes the SentencePiece fixture model of the speech synthesis tests and the ids that Debian's
own SentencePiece encoder gives for a set of plain texts.

Run from the repository root: /usr/bin/python3 tools/tts-fixtures/make_sentencepiece_fixtures.py
Needs the `sentencepiece` Debian package (spm_train, spm_encode) only here, never in the tests.
Writes tests/fixtures/tts/tokenizer.model and tests/fixtures/tts/tokenizer_reference.json.
"""
import json
import os
import subprocess
import tempfile

OUT = os.path.join("tests", "fixtures", "tts")

CORPUS = """The quick brown fox jumps over the lazy dog.
She sells sea shells by the sea shore, and the shells she sells are surely sea shells.
Peter Piper picked a peck of pickled peppers; how many pickled peppers did Peter Piper pick?
A journey of a thousand miles begins with a single step.
It was the best of times, it was the worst of times, it was the age of wisdom.
All that glitters is not gold, and not all those who wander are lost.
The rain in Spain stays mainly in the plain, said the professor to his student.
Speech synthesis turns written text into spoken audio, one frame after another.
Numbers like 1,000 and 3.50 appear in text: 42 people arrived at 9 o'clock!
Doctor Smith arrived. He sat down. Then he spoke quietly about the weather and the harvest.
Every morning the baker opens his shop, and the smell of fresh bread fills the street.
When the wind blows from the north, the old windmill turns slowly over the quiet village.
Listen to the sound of the waves, the gulls, and the distant bells of the harbour.
"""

TEXTS = [
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "a b",
    "sea shells",
    "Peter Piper picked a peck of pickled peppers?",
    "It costs 3.50 now, said Dr. Smith!",
    "the the the the",
    "Speech synthesis",
    "windmill",
    "x",
]


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        corpus = os.path.join(work, "corpus.txt")
        with open(corpus, "w") as f:
            f.write(CORPUS * 3)
        prefix = os.path.join(work, "sp")
        subprocess.run(
            ["spm_train", f"--input={corpus}", f"--model_prefix={prefix}", "--model_type=unigram",
             "--vocab_size=180", "--character_coverage=1.0", "--normalization_rule_name=identity",
             "--num_threads=1", "--minloglevel=2", "--hard_vocab_limit=false"],
            check=True, capture_output=True)
        with open(prefix + ".model", "rb") as f:
            model = f.read()
        texts = "\n".join(TEXTS) + "\n"
        encoded = subprocess.run(["spm_encode", f"--model={prefix}.model", "--output_format=id"],
                                 input=texts, capture_output=True, text=True, check=True).stdout
    ids = [[int(v) for v in line.split()] for line in encoded.splitlines()]
    assert len(ids) == len(TEXTS)
    with open(os.path.join(OUT, "tokenizer.model"), "wb") as f:
        f.write(model)
    with open(os.path.join(OUT, "tokenizer_reference.json"), "w") as f:
        json.dump({"cases": [{"text": t, "ids": i} for t, i in zip(TEXTS, ids)]}, f, indent=1)
        f.write("\n")
    print(f"tokenizer.model: {len(model)} bytes, {len(TEXTS)} reference texts")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Records the synthesis tokenizer's piece ids for a fixed set of texts.

    tools/sentencepiece-run/record-reference.py BUILD_DIR

Writes tests/fixtures/tts/segmenter_reference.json: the synthesis fixture texts, a few texts
that exercise spaces, accents, scripts without pieces and digits, and 200 seeded random texts,
each with the ids sentencepiece-run gives for it. The file pins the segmentation: rerun it only
when a change of segmentation is intended.
"""
import json
import pathlib
import random
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parents[2]
fixtures = root / "tests" / "fixtures" / "tts"
texts = []
for name in ["synthesis_reference.json", "tokenizer_reference.json"]:
    for case in json.loads((fixtures / name).read_text())["cases"]:
        if "text" in case and case["text"] not in texts:
            texts.append(case["text"])
texts += ["", " ", "  two  spaces ", "tab\there", "Ünïcödé façade naïve", "日本語のテキスト", "emoji 🙂 and 👍🏽",
          "123 456,789.00 $5", "It's a dog's life; isn't it?", "UPPER lower MiXeD", "line\nbreak",
          "She sells sea shells by the sea shore, 123 times. \u00dc\u00e9!"]
rng = random.Random(40)
alphabet = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ      .,;:!?'-0123456789") + list("éüñçßøåæ日本語€")
for _ in range(200):
    texts.append("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 60))))

tool = pathlib.Path(sys.argv[1]) / "tools" / "sentencepiece-run" / "sentencepiece-run"
lines = "".join(json.dumps(text) + "\n" for text in texts)
output = subprocess.run([str(tool), str(fixtures / "tokenizer.model")], input=lines.encode(), capture_output=True,
                        check=True).stdout.decode().splitlines()
assert len(output) == len(texts)
cases = [{"text": text, "ids": json.loads(ids)} for text, ids in zip(texts, output)]
(fixtures / "segmenter_reference.json").write_text(
    '{"cases": [\n' + ",\n".join(json.dumps(case, ensure_ascii=False) for case in cases) + "\n]}\n")

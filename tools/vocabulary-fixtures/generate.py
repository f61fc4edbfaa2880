#!/usr/bin/python3
"""Writes the small CTC keyword-spotting fixture of tests/fixtures/vocabulary.

The models carry the real feature names, shapes and data types of the Parakeet CTC models
("audio" fp32 [1, 240000], "audio_length", "melspectrogram_features", "mel_length",
"input_1" fp16, "ctc_head_raw_output" [1, frames, 1025]) but are tiny inside: the "mel" model
averages every 160 samples, and the encoder averages ten of those into one 0.1 s frame and
scores it against one level per class. Audio that holds level (k + 1) / 2048 for 0.1 s therefore
reads as token k, and silence as the blank (1024), so recordings of known tokens can be made
and spotted. NumPy computes the same networks as the reference (reference.json).

Run with /usr/bin/python3 from the repository root.
"""
import json
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402

OUT = os.path.join(ROOT, "tests", "fixtures", "vocabulary")
SAMPLES = 240000
MEL_HOP = 160
MEL_FRAMES = SAMPLES // MEL_HOP          # 1500
FRAME_MELS = 10
FRAMES = MEL_FRAMES // FRAME_MELS        # 150: 0.1 s per frame
CLASSES = 1025
BLANK = 1024
SHARPNESS = 2.0e7
LEVELS = np.concatenate([(np.arange(BLANK) + 1) / 2048.0, [0.0]]).astype(np.float32)


def mel_model():
    p = Program()
    p.op(ttype("fp32", [1, MEL_FRAMES, MEL_HOP]), "frames", "reshape", x="audio", shape=p.ints([1, MEL_FRAMES, MEL_HOP]))
    p.op(ttype("fp32", [1, MEL_FRAMES]), "means", "reduce_mean", x="frames", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(ttype("fp32", [1, 1, MEL_FRAMES]), "melspectrogram_features", "expand_dims", x="means", axes=p.ints([1]))
    p.op(ttype("int32", [1]), "mel_length", "floor_div", x="audio_length", y=p.int_(MEL_HOP))
    return p.text([f"{ttype('fp32', [1, SAMPLES])} audio", f"{ttype('int32', [1])} audio_length"],
                  ["melspectrogram_features", "mel_length"]), p.weights


def encoder_model(rank=3):
    p = Program()
    p.op(ttype("fp32", [1, FRAMES, FRAME_MELS]), "grouped", "reshape", x="melspectrogram_features",
         shape=p.ints([1, FRAMES, FRAME_MELS]))
    p.op(ttype("fp32", [1, FRAMES, 1]), "level", "reduce_mean", x="grouped", axes=p.ints([2]), keep_dims=p.bool_(True))
    p.weight("levels", LEVELS)
    p.op(ttype("fp32", [1, FRAMES, CLASSES]), "distance", "sub", x="level", y="levels")
    p.op(ttype("fp32", [1, FRAMES, CLASSES]), "squared", "square", x="distance")
    if rank == 3:
        p.op(ttype("fp32", [1, FRAMES, CLASSES]), "ctc_head_raw_output", "mul", x="squared", y=p.float_(-SHARPNESS))
    else:
        p.op(ttype("fp32", [1, FRAMES, CLASSES]), "scaled", "mul", x="squared", y=p.float_(-SHARPNESS))
        p.op(ttype("fp32", [FRAMES, CLASSES]), "ctc_head_raw_output", "reshape", x="scaled", shape=p.ints([FRAMES, CLASSES]))
    params = [f"{ttype('fp32', [1, 1, MEL_FRAMES])} melspectrogram_features", f"{ttype('int32', [1])} mel_length",
              f"{ttype('fp16', [1, 1, 1, 1])} input_1"]
    return p.text(params, ["ctc_head_raw_output"]), p.weights


def reference_logprobs(audio):
    """NumPy: the same networks, then log-softmax."""
    padded = np.zeros(SAMPLES, np.float32)
    padded[:len(audio)] = audio
    mel = padded.reshape(MEL_FRAMES, MEL_HOP).mean(axis=1)
    level = mel.reshape(FRAMES, FRAME_MELS).mean(axis=1)[:, None]
    logits = -SHARPNESS * (level - LEVELS[None, :]) ** 2
    m = logits.max(axis=1, keepdims=True)
    return logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))


def recording(tokens):
    """0.1 s per token at its level, 0.1 s of silence between and around them."""
    parts = [np.zeros(1600, np.float32)]
    for k in tokens:
        parts += [np.full(1600, LEVELS[k], np.float32), np.zeros(1600, np.float32)]
    return np.concatenate(parts)


def main():
    for name, (text, weights) in {"MelSpectrogram": mel_model(), "AudioEncoder": encoder_model()}.items():
        write_model_folder(os.path.join(OUT, "ctc", name + ".mlmodelc"), text, weights)
    text, weights = encoder_model(rank=2)
    write_model_folder(os.path.join(OUT, "ctc-rank2", "AudioEncoder.mlmodelc"), text, weights)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = {str(k): ("\u2581" + letters[k] if k < 26 else f"<t{k}>") for k in range(BLANK)}
    for folder in ("ctc", "ctc-rank2"):
        with open(os.path.join(OUT, folder, "vocab.json"), "w") as f:
            json.dump(vocab, f, ensure_ascii=False)
    tokens = [10, 20, 1, 4]   # "kube"
    audio = recording(tokens)
    logp = reference_logprobs(audio)
    frames = int(np.ceil(len(audio) / (SAMPLES / FRAMES)))
    reference = {"tokens": tokens, "samples": len(audio), "frames": frames,
                 "argmax": [int(i) for i in logp[:frames].argmax(axis=1)],
                 "rows": {str(f): [float(v) for v in logp[f, [0, 1, 4, 10, 20, BLANK]]] for f in range(4)},
                 "columns": [0, 1, 4, 10, 20, BLANK]}
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, indent=1)


if __name__ == "__main__":
    main()

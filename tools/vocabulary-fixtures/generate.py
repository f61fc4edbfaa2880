#!/usr/bin/python3
"""Writes the small CTC keyword-spotting fixtures of tests/fixtures/vocabulary.

The models carry the real feature names, shapes and data types of the Parakeet CTC models
("audio" [1, 240000] fp32 for the 110M hybrid, [240000] fp16 for the 0.6B one, "audio_length",
"melspectrogram_features", "mel_length", "input_1" fp16, "ctc_head_raw_output" [1, frames, 1025])
but are tiny inside. They listen at 8 kHz, above every band of the Parakeet recogniser's fixture
(50 Hz to 6.4 kHz), so one recording can carry both a transcript and a spelled term: the "mel"
model demodulates every 160 samples with the 8 kHz carrier (-1)^n, and the encoder averages the
middle six of every ten of those into one 0.1 s frame (the first and last 20 ms are left for a
burst's fade) and scores it against one level per class. A burst of amplitude (k + 1) / 64 in a
0.1 s frame therefore reads as token k, anything quiet as the blank (1024). NumPy computes the
same networks as the reference (reference.json).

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
FRAME_SAMPLES = MEL_HOP * FRAME_MELS     # 1600
FADE = 2 * MEL_HOP                       # 20 ms raised-cosine fade at each end of a burst
CLASSES = 1025
BLANK = 1024
SHARPNESS = 2.0e4
LEVELS = np.concatenate([(np.arange(BLANK) + 1) / 64.0, [0.0]]).astype(np.float32)
CARRIER = np.where(np.arange(MEL_HOP) % 2 == 0, 1.0, -1.0).astype(np.float32)
MIDDLE = np.array([0, 0, 1, 1, 1, 1, 1, 1, 0, 0], np.float32) / 6.0


def mel_model(audio_dtype="fp32", audio_shape=(1, SAMPLES)):
    p = Program()
    audio = "audio"
    if audio_dtype != "fp32":
        p.op(ttype("fp32", list(audio_shape)), "audio32", "cast", x="audio", dtype=p.string("fp32"))
        audio = "audio32"
    p.op(ttype("fp32", [1, MEL_FRAMES, MEL_HOP]), "frames", "reshape", x=audio, shape=p.ints([1, MEL_FRAMES, MEL_HOP]))
    p.weight("carrier", CARRIER)
    p.op(ttype("fp32", [1, MEL_FRAMES, MEL_HOP]), "mixed", "mul", x="frames", y="carrier")
    p.op(ttype("fp32", [1, MEL_FRAMES]), "means", "reduce_mean", x="mixed", axes=p.ints([2]), keep_dims=p.bool_(False))
    p.op(ttype("fp32", [1, 1, MEL_FRAMES]), "melspectrogram_features", "expand_dims", x="means", axes=p.ints([1]))
    p.op(ttype("int32", [1]), "mel_length", "floor_div", x="audio_length", y=p.int_(MEL_HOP))
    return p.text([f"{ttype(audio_dtype, list(audio_shape))} audio", f"{ttype('int32', [1])} audio_length"],
                  ["melspectrogram_features", "mel_length"]), p.weights


def encoder_model(rank=3):
    p = Program()
    p.op(ttype("fp32", [1, FRAMES, FRAME_MELS]), "grouped", "reshape", x="melspectrogram_features",
         shape=p.ints([1, FRAMES, FRAME_MELS]))
    p.weight("middle", MIDDLE)
    p.op(ttype("fp32", [1, FRAMES, FRAME_MELS]), "weighted", "mul", x="grouped", y="middle")
    p.op(ttype("fp32", [1, FRAMES, 1]), "level", "reduce_sum", x="weighted", axes=p.ints([2]), keep_dims=p.bool_(True))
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


def reference_logprobs(audio, fp16=False):
    """NumPy: the same networks, then log-softmax."""
    padded = np.zeros(SAMPLES, np.float32)
    padded[:len(audio)] = audio
    if fp16:
        padded = padded.astype(np.float16).astype(np.float32)
    mel = (padded.reshape(MEL_FRAMES, MEL_HOP) * CARRIER).mean(axis=1)
    level = (mel.reshape(FRAMES, FRAME_MELS) * MIDDLE).sum(axis=1)[:, None]
    logits = -SHARPNESS * (level - LEVELS[None, :]) ** 2
    m = logits.max(axis=1, keepdims=True)
    return logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))


def burst(token):
    """One 0.1 s frame of the token: the 8 kHz carrier at its level, faded in and out."""
    envelope = np.ones(FRAME_SAMPLES, np.float32)
    fade = 0.5 - 0.5 * np.cos(np.pi * (np.arange(FADE) + 0.5) / FADE)
    envelope[:FADE] = fade
    envelope[-FADE:] = fade[::-1]
    carrier = np.where(np.arange(FRAME_SAMPLES) % 2 == 0, 1.0, -1.0)
    return (LEVELS[token] * carrier * envelope).astype(np.float32)


def recording(tokens):
    """0.1 s per token, 0.1 s of silence between and around them."""
    parts = [np.zeros(FRAME_SAMPLES, np.float32)]
    for k in tokens:
        parts += [burst(k), np.zeros(FRAME_SAMPLES, np.float32)]
    return np.concatenate(parts)


def main():
    for name, (text, weights) in {"MelSpectrogram": mel_model(), "AudioEncoder": encoder_model()}.items():
        write_model_folder(os.path.join(OUT, "ctc", name + ".mlmodelc"), text, weights)
    # The 0.6B variant declares its audio as [240000] in half precision.
    for name, (text, weights) in {"MelSpectrogram": mel_model("fp16", (SAMPLES,)), "AudioEncoder": encoder_model()}.items():
        write_model_folder(os.path.join(OUT, "ctc06b", name + ".mlmodelc"), text, weights)
    text, weights = encoder_model(rank=2)
    write_model_folder(os.path.join(OUT, "ctc-rank2", "AudioEncoder.mlmodelc"), text, weights)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = {str(k): ("\u2581" + letters[k] if k < 26 else f"<t{k}>") for k in range(BLANK)}
    for folder in ("ctc", "ctc06b", "ctc-rank2"):
        with open(os.path.join(OUT, folder, "vocab.json"), "w") as f:
            json.dump(vocab, f, ensure_ascii=False)
    tokens = [10, 20, 1, 4]   # "kube"
    audio = recording(tokens)
    logp = reference_logprobs(audio)
    frames = int(np.ceil(len(audio) / (SAMPLES / FRAMES)))
    half = reference_logprobs(audio, fp16=True)
    assert (half[:frames].argmax(axis=1) == logp[:frames].argmax(axis=1)).all()
    reference = {"tokens": tokens, "samples": len(audio), "frames": frames, "fade": FADE,
                 "argmax": [int(i) for i in logp[:frames].argmax(axis=1)],
                 "rows": {str(f): [float(v) for v in logp[f, [0, 1, 4, 10, 20, BLANK]]] for f in range(4)},
                 "columns": [0, 1, 4, 10, 20, BLANK]}
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, indent=1)


if __name__ == "__main__":
    main()

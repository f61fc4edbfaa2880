#!/usr/bin/python3
"""Writes a spoken recording for the detector's tests on the real network.

    /usr/bin/python3 tools/silero-vad/make_recording.py [OUT]

OUT defaults to tests/fixtures/vad-real. Needs Debian's espeak-ng, sox and python3-numpy.

speech-pauses-noise.wav (16 kHz mono 16-bit): three English sentences spoken by espeak-ng, apart
by pauses of faint room noise, with a stretch of loud broadband noise and no speech between the
second and the third; faint noise under everything. sentences.json: where each sentence's voice
begins and ends (in seconds, found from the synthesised audio itself) and where the noise-only
stretch lies.
"""

import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "vad-real")
RATE = 16000

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please send the quarterly report to the finance team before Friday.",
    "Voice activity detection finds the speech in a long recording.",
]
# Seconds of quiet before each sentence; the noise-only stretch comes in place of the third pause.
LEAD, PAUSE, NOISE, TAIL = 1.0, 2.0, 3.0, 1.5

rng = np.random.default_rng(37_2026)


def spoken(text):
    """The sentence from espeak-ng at 16 kHz, its leading and trailing silence cut off."""
    with tempfile.TemporaryDirectory() as scratch:
        raw, resampled = os.path.join(scratch, "raw.wav"), os.path.join(scratch, "16k.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", resampled], check=True)
        with wave.open(resampled) as f:
            pcm = np.frombuffer(f.readframes(f.getnframes()), np.int16).astype(np.float64) / 32768.0
    loud = np.nonzero(np.abs(pcm) > 0.01)[0]
    return pcm[loud[0]:loud[-1] + 1]


def broadband_noise(seconds, level):
    """White noise through a gentle low-pass, like a fan or traffic: no voice in it."""
    n = int(seconds * RATE)
    white = rng.normal(0, 1, n + 8)
    shaped = np.convolve(white, np.ones(8) / 8, mode="valid")[:n]
    return level * shaped / np.std(shaped)


def main():
    parts, sentences, at = [], [], 0
    quiet = lambda seconds: np.zeros(int(seconds * RATE))
    noise_span = None
    for k, text in enumerate(SENTENCES):
        if k == 0:
            gap = quiet(LEAD)
        elif k == 2:
            gap = np.concatenate([quiet(0.5), broadband_noise(NOISE, 0.08), quiet(0.5)])
            noise_span = ((at + int(0.5 * RATE)) / RATE, (at + int(0.5 * RATE) + int(NOISE * RATE)) / RATE)
        else:
            gap = quiet(PAUSE)
        parts.append(gap)
        at += gap.size
        voice = 0.6 * spoken(text)
        parts.append(voice)
        sentences.append({"text": text, "startTime": at / RATE, "endTime": (at + voice.size) / RATE})
        at += voice.size
    parts.append(quiet(TAIL))
    audio = np.concatenate(parts) + rng.normal(0, 0.002, at + int(TAIL * RATE))
    pcm = np.clip(np.round(audio * 32767), -32768, 32767).astype(np.int16)

    os.makedirs(OUT, exist_ok=True)
    with wave.open(os.path.join(OUT, "speech-pauses-noise.wav"), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())
    with open(os.path.join(OUT, "sentences.json"), "w") as f:
        json.dump({"audio": "speech-pauses-noise.wav", "sampleCount": int(pcm.size), "sentences": sentences,
                   "noiseOnly": {"startTime": noise_span[0], "endTime": noise_span[1]}}, f, indent=1)
        f.write("\n")
    print(json.dumps(sentences, indent=1), noise_span, pcm.size / RATE)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the mel front-end test fixtures of tests/fixtures/mel/.

An independent reference for the toolkit's two log-mel front-ends, written from their
mathematical description in double precision with torch.stft and numpy's FFT:

  NeMo:    pre-emphasis 0.97 (continuing from the previous chunk's last sample), 400-sample
           symmetric Hann window centred in a 512-point transform, frames every 160 samples
           centred on the input samples (256 zeros of padding each side), a 128-band Slaney
           mel filterbank over 0-8000 Hz with Slaney area normalisation, ln(E + 2^-24).
           The uncentred variant: no pre-emphasis, window at the start of the 512-point
           frame, ln(max(E, 1e-10)).
  Whisper: 400-sample periodic Hann frames every 160 samples (no centring, zero-filled past
           the end), 201-bin power spectrum, HTK-scale filterbank with area normalisation,
           log10 of the energies clipped to [1e-10, FLT_MAX], values raised to at least
           (largest - 8), then (v + 4) / 4.

The input signals are deterministic and speech-like: voiced stretches of harmonics whose pitch
glides and wobbles, a fricative-like noise burst, silence gaps of exact zeros and a faint noise
floor. Files are little-endian float32:
  <case>_input.f32           the N input samples
  <case>_nemo_centered.f32   128 x Tc centred NeMo values, band-major (Tc = (N + 112) // 160 + 1)
  <case>_nemo_compute.f32    128 x Tu uncentred NeMo values, band-major (Tu = trunc((N - 400) / 160) + 1)
  <case>_whisper.f32         128 x Tw Whisper values, band-major (Tw = N // 160)
manifest.json lists the cases with N, the previous sample and the frame counts.

Run with /usr/bin/python3 (Debian's numpy and torch):  /usr/bin/python3 tools/mel/reference_mel.py
"""

import json
import math
import os
import sys

import numpy as np
import torch

SAMPLE_RATE = 16000
HOP = 160
N_MELS = 128
FLT_MAX = float(np.finfo(np.float32).max)

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "mel")


# ---------------------------------------------------------------------------------------------
# Input signals

def speech_like(n, seed):
    rng = np.random.RandomState(seed)
    t = np.arange(n) / SAMPLE_RATE
    signal = np.zeros(n)

    def voiced(start, stop, f0_from, f0_to, level):
        idx = np.arange(start, min(stop, n))
        if idx.size == 0:
            return
        local = (idx - start) / SAMPLE_RATE
        span = max(stop - start, 1) / SAMPLE_RATE
        f0 = f0_from + (f0_to - f0_from) * local / span + 6.0 * np.sin(2 * np.pi * 5.0 * local)
        phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
        envelope = np.sin(np.pi * (idx - start) / max(stop - start, 1)) ** 0.5
        voice = np.zeros(idx.size)
        for k in range(1, 30):
            freq = k * f0
            # A crude two-formant vocal tract shapes the harmonics; nothing above 8 kHz.
            gain = (1.0 / k) * (1.0 + 3.0 * np.exp(-((freq - 700.0) / 250.0) ** 2)
                                + 2.0 * np.exp(-((freq - 1800.0) / 400.0) ** 2))
            gain = np.where(freq < 7800.0, gain, 0.0)
            voice += gain * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
        signal[idx] += level * envelope * voice / 4.0

    def fricative(start, stop, level):
        idx = np.arange(start, min(stop, n))
        if idx.size == 0:
            return
        white = rng.standard_normal(idx.size + 1)
        hiss = np.diff(white)  # tilts the noise towards high frequencies, like an "s"
        envelope = np.hanning(idx.size)
        signal[idx] += level * envelope * hiss / 2.0

    cut = lambda fraction: int(fraction * n)
    voiced(0, cut(0.38), 120.0, 185.0, 0.5)
    fricative(cut(0.40), cut(0.55), 0.25)
    voiced(cut(0.66), cut(0.97), 210.0, 140.0, 0.35)
    signal += 1e-4 * rng.standard_normal(n)
    # Silence gaps of exact zeros, as a muted microphone or a padded chunk gives.
    signal[cut(0.38):cut(0.40)] = 0.0
    signal[cut(0.55):cut(0.66)] = 0.0
    return np.clip(signal, -1.0, 1.0).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Filterbanks (double precision)

def slaney_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return np.where(hz >= min_log_hz, min_log_mel + np.log(np.maximum(hz, 1e-30) / min_log_hz) / logstep, hz / f_sp)


def slaney_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return np.where(mel >= min_log_mel, min_log_hz * np.exp(logstep * (mel - min_log_mel)), f_sp * mel)


def htk_mel(hz):
    return 2595.0 * np.log10(1.0 + np.asarray(hz, dtype=np.float64) / 700.0)


def htk_hz(mel):
    return 700.0 * (10.0 ** (np.asarray(mel, dtype=np.float64) / 2595.0) - 1.0)


def triangle_filterbank(n_fft, to_mel, to_hz):
    bins = n_fft // 2 + 1
    edges = to_hz(np.linspace(to_mel(0.0), to_mel(SAMPLE_RATE / 2.0), N_MELS + 2))
    freqs = np.arange(bins) * SAMPLE_RATE / n_fft
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (freqs[None, :] - lower) / (centre - lower)
    falling = (upper - freqs[None, :]) / (upper - centre)
    return np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (upper - lower))


# ---------------------------------------------------------------------------------------------
# Front-ends

def nemo_centered(x, previous):
    n = x.size
    xd = torch.from_numpy(x.astype(np.float64))
    emphasised = torch.empty_like(xd)
    emphasised[0] = xd[0] - 0.97 * previous
    emphasised[1:] = xd[1:] - 0.97 * xd[:-1]
    frames = (n + 112) // HOP + 1
    # 256 zeros in front centre frame t on sample 160 t; zeros behind let the last frames run
    # past the end of the signal.
    padded = torch.nn.functional.pad(emphasised, (256, 256 + 512))
    window = torch.hann_window(400, periodic=False, dtype=torch.float64)
    spectrum = torch.stft(padded, n_fft=512, hop_length=HOP, win_length=400, window=window,
                          center=False, return_complex=True)[:, :frames]
    power = spectrum.abs() ** 2
    fb = torch.from_numpy(triangle_filterbank(512, slaney_mel, slaney_hz))
    return torch.log(fb @ power + 2.0 ** -24).numpy(), frames


def nemo_uncentred(x):
    n = x.size
    if n < 241:
        return np.zeros((N_MELS, 0)), 0
    frames = int((n - 400) / HOP) + 1  # truncation toward zero
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399.0)
    padded = np.concatenate([x.astype(np.float64), np.zeros(400)])
    stack = np.stack([padded[t * HOP:t * HOP + 400] * window for t in range(frames)])
    power = np.abs(np.fft.rfft(stack, n=512, axis=1)) ** 2
    energies = triangle_filterbank(512, slaney_mel, slaney_hz) @ power.T
    return np.log(np.maximum(energies, 1e-10)), frames


def whisper(x):
    n = x.size
    frames = n // HOP
    if frames == 0:
        return np.zeros((N_MELS, 0)), 0
    padded = torch.nn.functional.pad(torch.from_numpy(x.astype(np.float64)), (0, 400))
    window = torch.hann_window(400, periodic=True, dtype=torch.float64)
    spectrum = torch.stft(padded, n_fft=400, hop_length=HOP, window=window, center=False,
                          return_complex=True)[:, :frames]
    power = (spectrum.abs() ** 2).numpy()
    energies = triangle_filterbank(400, htk_mel, htk_hz) @ power
    logs = np.log10(np.clip(energies, 1e-10, FLT_MAX))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0, frames


# ---------------------------------------------------------------------------------------------

CASES = [
    # name, samples, seed, previous sample
    ("speech_6400", 6400, 11, 0.0),    # a whole number of hops
    ("speech_5273", 5273, 23, 0.21),   # not a whole number of hops; pre-emphasis continues a chunk
    ("speech_517", 517, 37, -0.4),     # shorter than two windows: frames run past the end
]


def write(name, array):
    path = os.path.join(OUT_DIR, name)
    np.ascontiguousarray(array, dtype="<f4").tofile(path)
    return os.path.getsize(path)


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    manifest = {"cases": []}
    total = 0
    for name, samples, seed, previous in CASES:
        x = speech_like(samples, seed)
        centred, centred_frames = nemo_centered(x, previous)
        uncentred, uncentred_frames = nemo_uncentred(x)
        whisper_mel, whisper_frames = whisper(x)
        total += write(f"{name}_input.f32", x)
        total += write(f"{name}_nemo_centered.f32", centred)
        total += write(f"{name}_nemo_compute.f32", uncentred)
        total += write(f"{name}_whisper.f32", whisper_mel)
        manifest["cases"].append({
            "name": name,
            "samples": samples,
            "lastAudioSample": previous,
            "nemoCenteredFrames": centred_frames,
            "nemoComputeFrames": uncentred_frames,
            "whisperFrames": whisper_frames,
        })
    with open(os.path.join(OUT_DIR, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    print(f"wrote {len(CASES)} cases, {total} bytes of samples and features, to {os.path.normpath(OUT_DIR)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

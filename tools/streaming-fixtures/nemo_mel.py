"""NumPy reference of the NeMo-style centred log-mel features of a stream chunk.

Pre-emphasis 0.97 (the chunk's predecessor sample is 0), 256 zeros on either side, frame t
centred on input sample 160 t: a symmetric 400-sample Hann window in the middle of a 512-point
transform, power spectrum, 128 Slaney-normalised mel bands over 0 ... 8000 Hz, natural log of
energy + 2^-24; floor((N + 112) / 160) + 1 frames, returned [128, frames].
"""

import numpy as np

SR, NFFT, WIN, HOP, BANDS = 16000, 512, 400, 160, 128


def hz_to_mel(f):
    f = np.asarray(f, np.float64)
    lin = f / (200.0 / 3)
    logstep = np.log(6.4) / 27.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / logstep, lin)


def mel_to_hz(m):
    m = np.asarray(m, np.float64)
    logstep = np.log(6.4) / 27.0
    return np.where(m >= 15.0, 1000.0 * np.exp(logstep * (m - 15.0)), m * (200.0 / 3))


def filterbank():
    mels = np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), BANDS + 2)
    hz = mel_to_hz(mels)
    freqs = np.arange(NFFT // 2 + 1) * SR / NFFT
    fb = np.zeros((BANDS, NFFT // 2 + 1))
    for b in range(BANDS):
        lo, mid, hi = hz[b], hz[b + 1], hz[b + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[b] = np.maximum(0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb, hz[1:-1]


FB, CENTRES = filterbank()
HANN = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))


def centred_log_mel(chunk):
    x = np.asarray(chunk, np.float64)
    y = x.copy()
    y[1:] = x[1:] - 0.97 * x[:-1]
    padded = np.concatenate([np.zeros(256), y, np.zeros(256)])
    frames = (len(x) + NFFT - WIN) // HOP + 1
    out = np.zeros((BANDS, frames))
    for t in range(frames):
        frame = np.zeros(NFFT)
        seg = padded[t * HOP + 56: t * HOP + 56 + WIN]
        frame[56:56 + len(seg)] = seg * HANN[:len(seg)]
        power = np.abs(np.fft.rfft(frame)) ** 2
        out[:, t] = np.log(FB @ power + 2.0 ** -24)
    return out

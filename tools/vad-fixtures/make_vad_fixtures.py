#!/usr/bin/python3
"""Writes a small Silero-shaped voice-activity model and a recording for the detector's tests.

The model "silero-vad-unified-256ms-v6.0.0.mlmodelc" has the real model's features: "audio_input"
[1, 4160] (64 samples of context, then a 256 ms chunk), "hidden_state" and "cell_state" [1, 128] in;
"vad_output" [1, 1], "new_hidden_state" and "new_cell_state" [1, 128] out, all float32. Inside it
follows the layer plan of the real one at a smaller width:

  the 4160 samples as 8 windows of 576 (each 512-sample step with the 64 samples before it);
  a learned-STFT front-end: reflect padding of 64, a convolution with a Hann-windowed Fourier
  basis (kernel 256, stride 128, 16 frequencies), magnitude;
  four convolution blocks with ReLU (16 channels; strides 1, 2, 2, 1) down to one frame;
  an LSTM of 128 carried over the 8 windows (and from chunk to chunk through the state features);
  the decoder: ReLU, a 1x1 convolution, sigmoid; the chunk's probability is the largest of its 8.

The weights are random except the decoder, which is fitted by least squares so that the
recording's speech windows score high and its silent ones low.

Besides the model the script writes:
  speech-and-silence.wav   5 s of 16 kHz mono 16-bit audio: voiced bursts (a harmonic tone with
                           a syllable-rate envelope) between stretches of faint noise;
  reference.json           what an independent PyTorch run of the same network gives for that
                           recording, cut into chunks as the detector does (probabilities and the
                           final state), and the segments and streaming events that the
                           segmentation and hysteresis rules give for those probabilities with
                           the default settings;
  variants/<name>/...      tiny models with the same file name whose outputs are renamed or
                           missing, for the output lookup's tests.

Run with Debian's interpreter: /usr/bin/python3 tools/vad-fixtures/make_vad_fixtures.py [OUT]
(default tests/fixtures/vad).
"""

import json
import math
import os
import sys
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "vad")

sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram"))
from mlprogram import Program, ttype, write_model_folder  # noqa: E402

MODEL = "silero-vad-unified-256ms-v6.0.0.mlmodelc"
RATE = 16000
CHUNK, CONTEXT, STATE = 4096, 64, 128
WINDOW, STEP, WINDOWS = 576, 512, 8
NFFT, HOP, BINS = 256, 128, 16
CHANNELS = 16

rng = np.random.default_rng(17_2026)
torch.manual_seed(17)


def f16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


# --- weights --------------------------------------------------------------------------------
n = np.arange(NFFT)
hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / NFFT)
freqs = 2 + 2 * np.arange(BINS)                      # 250 Hz .. 4 kHz in 125 Hz bins
BASIS = f16(np.concatenate([hann * np.cos(2 * np.pi * np.outer(freqs, n) / NFFT),
                            -hann * np.sin(2 * np.pi * np.outer(freqs, n) / NFFT)])[:, None, :])  # [32, 1, 256]


def conv_weights(cin, cout):
    bound = 1 / math.sqrt(cin * 3)
    return f16(rng.uniform(-bound, bound, (cout, cin, 3))), f16(rng.uniform(-bound, bound, cout))


CONV = [conv_weights(BINS, CHANNELS), conv_weights(CHANNELS, CHANNELS), conv_weights(CHANNELS, CHANNELS),
        conv_weights(CHANNELS, CHANNELS)]
STRIDES = [1, 2, 2, 1]
bound = 1 / math.sqrt(STATE)
W_IH = f16(rng.uniform(-bound, bound, (4 * STATE, CHANNELS)) * 4)   # torch gate order i, f, g, o
W_HH = f16(rng.uniform(-bound, bound, (4 * STATE, STATE)))
B_LSTM = f16(rng.uniform(-bound, bound, 4 * STATE))


# --- the network in PyTorch ---------------------------------------------------------------------
def encode(audio):
    """audio [4160] -> encoder features of the 8 windows [8, 16]."""
    x = torch.from_numpy(audio.astype(np.float32))
    windows = torch.stack([x[i * STEP:i * STEP + WINDOW] for i in range(WINDOWS)])[:, None, :]   # [8, 1, 576]
    padded = torch.nn.functional.pad(windows, (0, 64), mode="reflect")
    spectrum = torch.nn.functional.conv1d(padded, torch.from_numpy(BASIS), stride=HOP)            # [8, 32, 4]
    magnitude = torch.sqrt(spectrum[:, :BINS] ** 2 + spectrum[:, BINS:] ** 2)
    h = magnitude
    for (w, b), s in zip(CONV, STRIDES):
        h = torch.relu(torch.nn.functional.conv1d(h, torch.from_numpy(w), torch.from_numpy(b), stride=s, padding=1))
    return h[:, :, 0]


lstm = torch.nn.LSTM(CHANNELS, STATE)
with torch.no_grad():
    lstm.weight_ih_l0.copy_(torch.from_numpy(W_IH))
    lstm.weight_hh_l0.copy_(torch.from_numpy(W_HH))
    lstm.bias_ih_l0.copy_(torch.from_numpy(B_LSTM))
    lstm.bias_hh_l0.zero_()


def recurrent(audio, h, c):
    """One chunk up to the LSTM: outputs of the 8 windows [8, 128] and the final state."""
    with torch.no_grad():
        y, (hn, cn) = lstm(encode(audio)[:, None, :], (torch.from_numpy(h).reshape(1, 1, STATE), torch.from_numpy(c).reshape(1, 1, STATE)))
    return y[:, 0].numpy(), hn[0, 0].numpy(), cn[0, 0].numpy()


def decode(y, w, b):
    with torch.no_grad():
        logits = torch.relu(torch.from_numpy(y)) @ torch.from_numpy(w) + b
        return float(torch.sigmoid(logits).max())


# --- the recording ------------------------------------------------------------------------------
SPEECH = [(0.60, 1.90), (3.10, 4.20)]
SECONDS = 5.0


def recording():
    t = np.arange(int(SECONDS * RATE)) / RATE
    audio = rng.normal(0, 0.002, t.size)
    for start, end in SPEECH:
        inside = (t >= start) & (t < end)
        local = t[inside] - start
        f0 = 130 + 25 * np.sin(2 * np.pi * 1.3 * local)
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        voice = sum(np.sin(k * phase) / k for k in range(1, 12))
        envelope = 0.55 + 0.45 * np.sin(2 * np.pi * 4.0 * local) ** 2
        ramp = np.minimum(1, np.minimum(local, end - start - local) / 0.02)
        audio[inside] += 0.25 * voice * envelope * ramp
    pcm = np.clip(np.round(audio * 32767), -32768, 32767).astype(np.int16)
    return pcm


def chunks_of(samples):
    """Chunks as the detector fits them: 4096 samples, a short last one extended with its last sample."""
    out = []
    for offset in range(0, samples.size, CHUNK):
        chunk = samples[offset:offset + CHUNK]
        if chunk.size < CHUNK:
            chunk = np.concatenate([chunk, np.full(CHUNK - chunk.size, chunk[-1], np.float32)])
        out.append(chunk)
    return out


def run(samples, w, b):
    h = np.zeros(STATE, np.float32)
    c = np.zeros(STATE, np.float32)
    context = np.zeros(CONTEXT, np.float32)
    probabilities, outputs = [], []
    for chunk in chunks_of(samples):
        y, h, c = recurrent(np.concatenate([context, chunk]), h, c)
        outputs.append(y)
        probabilities.append(decode(y, w, b) if w is not None else None)
        context = chunk[-CONTEXT:]
    return probabilities, outputs, h, c


def fit_decoder(samples, outputs):
    """Least squares on the LSTM outputs: logit +3 for windows inside speech, -3 outside."""
    rows, targets = [], []
    for i, y in enumerate(outputs):
        for k in range(WINDOWS):
            start = i * CHUNK + k * STEP - CONTEXT
            middle = (start + WINDOW / 2) / RATE
            speech = any(s + 0.03 <= middle < e - 0.03 for s, e in SPEECH)
            silent = all(middle < s - 0.05 or middle >= e + 0.05 for s, e in SPEECH)
            if speech or silent:
                rows.append(np.append(np.maximum(y[k], 0), 1.0))
                targets.append(3.0 if speech else -3.0)
    solution, *_ = np.linalg.lstsq(np.array(rows), np.array(targets), rcond=None)
    return f16(solution[:-1]), float(f16(solution[-1:])[0])


# --- segmentation and events, written out from the rules ---------------------------------------
def segment(probabilities, total, onset=0.85, offset=0.70, min_speech=2400, min_silence=12000, pad=1600,
            max_speech=14.0 * RATE - CHUNK - 2 * 1600, min_silence_at_max=1568, split_threshold=0.3):
    regions, candidates = [], []
    triggered, start, temp_end, min_prob = False, 0, None, 0.0

    def close(s, e):
        if s < e and e - s >= min_speech:
            regions.append([s, min(e, total)])

    for i, p in enumerate(probabilities):
        pos = i * CHUNK
        if p >= onset:
            if temp_end is not None:
                if pos - temp_end > min_silence_at_max:
                    candidates.append((temp_end, pos - temp_end, min_prob))
                temp_end = None
            if not triggered:
                triggered, start = True, pos
                continue
        elif not triggered:
            continue
        if pos - start > max_speech:
            if not candidates:
                close(start, pos)
                triggered, temp_end = False, None
                continue
            quiet = [cd for cd in candidates if cd[2] <= split_threshold]
            pool = quiet if quiet else candidates
            best = max(pool, key=lambda cd: cd[1])   # max() keeps the first of equals
            close(start, best[0])
            candidates = []
            resume = best[0] + best[1]
            temp_end = None
            if resume < pos:
                triggered, start = True, resume
                if p < offset:
                    temp_end, min_prob = pos, p
            else:
                triggered = False
            continue
        if p >= offset:
            continue
        if temp_end is None:
            temp_end, min_prob = pos, p
        else:
            min_prob = min(min_prob, p)
        if pos - temp_end >= min_silence:
            close(start, temp_end)
            triggered, temp_end, candidates = False, None, []
    if triggered and start < total and total - start >= min_speech:
        regions.append([start, total])
    if regions:
        regions[0][0] = max(regions[0][0] - pad, 0)
        for k in range(len(regions) - 1):
            gap = regions[k + 1][0] - regions[k][1]
            ext = gap // 2 if gap < 2 * pad else pad
            regions[k][1] = min(regions[k][1] + ext, total)
            regions[k + 1][0] = max(regions[k + 1][0] - ext, 0)
        regions[-1][1] = min(regions[-1][1] + pad, total)
    return [{"startTime": s / RATE, "endTime": e / RATE} for s, e in regions if e > s]


def events(probabilities, lengths, onset=0.85, offset=0.70, pad=1600, min_silence=12000):
    out, triggered, temp_end, processed = [], False, None, 0
    for p, n in zip(probabilities, lengths):
        processed += n
        if p >= onset:
            temp_end = None
            if not triggered:
                triggered = True
                out.append({"kind": "speechStart", "sampleIndex": max(processed - pad - n, 0)})
        elif p < offset and triggered:
            temp_end = processed if temp_end is None else temp_end
            if processed - temp_end >= min_silence:
                out.append({"kind": "speechEnd", "sampleIndex": max(temp_end + pad - n, 0)})
                triggered, temp_end = False, None
    return out


# --- the ML program -----------------------------------------------------------------------------
def silero_program(w_dec, b_dec):
    p = Program()
    fp = lambda shape: ttype("fp32", shape)

    def weight(name, array):
        p.weight(name + "_16", array, "fp16")
        return p.op(fp(list(array.shape)), name, "cast", x=name + "_16", dtype=p.string("fp32"))

    p.op(fp([1, WINDOWS, WINDOW]), "windows", "sliding_windows", x="audio_input", axis=p.int_(1),
         size=p.int_(WINDOW), stride=p.int_(STEP))
    p.op(fp([WINDOWS, 1, WINDOW]), "windows_b", "reshape", x="windows", shape=p.ints([WINDOWS, 1, WINDOW]))
    p.op(fp([WINDOWS, 1, WINDOW + 64]), "padded", "pad", x="windows_b", pad=p.ints([0, 0, 0, 0, 0, 64]),
         mode=p.string("reflect"))
    weight("basis", BASIS)
    frames = (WINDOW + 64 - NFFT) // HOP + 1
    p.op(fp([WINDOWS, 2 * BINS, frames]), "spectrum", "conv", x="padded", weight="basis", strides=p.ints([HOP]),
         pad_type=p.string("valid"), dilations=p.ints([1]), groups=p.int_(1))
    p.op(fp([WINDOWS, BINS, frames]), "real", "slice_by_index", x="spectrum", begin=p.ints([0, 0, 0]),
         end=p.ints([WINDOWS, BINS, frames]))
    p.op(fp([WINDOWS, BINS, frames]), "imag", "slice_by_index", x="spectrum", begin=p.ints([0, BINS, 0]),
         end=p.ints([WINDOWS, 2 * BINS, frames]))
    p.op(fp([WINDOWS, BINS, frames]), "real2", "mul", x="real", y="real")
    p.op(fp([WINDOWS, BINS, frames]), "imag2", "mul", x="imag", y="imag")
    p.op(fp([WINDOWS, BINS, frames]), "power", "add", x="real2", y="imag2")
    x, length = p.op(fp([WINDOWS, BINS, frames]), "magnitude", "sqrt", x="power"), frames
    for k, ((w, b), s) in enumerate(zip(CONV, STRIDES)):
        weight(f"conv{k}_w", w)
        weight(f"conv{k}_b", b)
        length = (length + 2 - 3) // s + 1
        p.op(fp([WINDOWS, CHANNELS, length]), f"conv{k}", "conv", x=x, weight=f"conv{k}_w", bias=f"conv{k}_b",
             strides=p.ints([s]), pad_type=p.string("custom"), pad=p.ints([1, 1]), dilations=p.ints([1]),
             groups=p.int_(1))
        x = p.op(fp([WINDOWS, CHANNELS, length]), f"relu{k}", "relu", x=f"conv{k}")
    assert length == 1
    p.op(fp([WINDOWS, 1, CHANNELS]), "sequence", "reshape", x=x, shape=p.ints([WINDOWS, 1, CHANNELS]))
    order = lambda a: np.concatenate([a[:2 * STATE], a[3 * STATE:], a[2 * STATE:3 * STATE]])  # i f g o -> i f o z
    weight("w_ih", order(W_IH))
    weight("w_hh", order(W_HH))
    weight("b_lstm", order(B_LSTM))
    p.add(f"{fp([WINDOWS, 1, STATE])} lstm_out, {fp([1, STATE])} new_hidden_state, {fp([1, STATE])} new_cell_state = "
          f"lstm(bias = b_lstm, direction = {p.string('forward')}, initial_c = cell_state, initial_h = hidden_state, "
          f"output_sequence = {p.bool_(True)}, recurrent_activation = {p.string('sigmoid')}, "
          f"cell_activation = {p.string('tanh')}, activation = {p.string('tanh')}, weight_hh = w_hh, "
          f"weight_ih = w_ih, x = sequence)[name = {p.string('lstm')}];")
    p.op(fp([WINDOWS, 1, STATE]), "decoder_relu", "relu", x="lstm_out")
    weight("decoder_w", w_dec.reshape(1, STATE))
    p.weight("decoder_b", np.array([b_dec], np.float32))
    p.op(fp([WINDOWS, 1, 1]), "decoder_logit", "linear", x="decoder_relu", weight="decoder_w", bias="decoder_b")
    p.op(fp([WINDOWS, 1, 1]), "window_probability", "sigmoid", x="decoder_logit")
    p.op(fp([1, 1]), "vad_output", "reduce_max", x="window_probability", axes=p.ints([0]), keep_dims=p.bool_(False))
    return p


INPUTS = [f"{ttype('fp32', [1, CHUNK + CONTEXT])} audio_input", f"{ttype('fp32', [1, STATE])} hidden_state",
          f"{ttype('fp32', [1, STATE])} cell_state"]


def variant(name, outputs):
    """A weightless model: the mean absolute sample as the probability, the state plus one."""
    p = Program()
    fp = lambda shape: ttype("fp32", shape)
    p.op(fp([1, CHUNK + CONTEXT]), "magnitude", "abs", x="audio_input")
    p.op(fp([1, 1]), outputs[0], "reduce_mean", x="magnitude", axes=p.ints([1]), keep_dims=p.bool_(True))
    p.op(fp([1, STATE]), outputs[1], "add", x="hidden_state", y=p.float_(1.0))
    if len(outputs) > 2:
        p.op(fp([1, STATE]), outputs[2], "add", x="cell_state", y=p.float_(1.0))
    write_model_folder(os.path.join(OUT, "variants", name, MODEL), p.text(INPUTS, outputs), p.weights)


def main():
    pcm = recording()
    samples = pcm.astype(np.float32) / 32768.0
    _, outputs, _, _ = run(samples, None, None)
    w_dec, b_dec = fit_decoder(samples, outputs)
    probabilities, _, h, c = run(samples, w_dec, b_dec)

    os.makedirs(OUT, exist_ok=True)
    p = silero_program(w_dec, b_dec)
    write_model_folder(os.path.join(OUT, MODEL), p.text(INPUTS, ["vad_output", "new_hidden_state", "new_cell_state"]),
                       p.weights)
    variant("renamed-output", ["VAD_OUTPUT_0", "new_hidden_state", "new_cell_state"])
    variant("missing-cell-state", ["vad_output", "new_hidden_state"])

    with wave.open(os.path.join(OUT, "speech-and-silence.wav"), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())

    lengths = [min(CHUNK, samples.size - o) for o in range(0, samples.size, CHUNK)]
    reference = {
        "audio": "speech-and-silence.wav",
        "sampleCount": int(samples.size),
        "probabilities": [round(v, 7) for v in probabilities],
        "finalHiddenState": [round(float(v), 7) for v in h],
        "finalCellState": [round(float(v), 7) for v in c],
        "segments": segment(probabilities, samples.size),
        "events": events(probabilities, lengths),
    }
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(reference, f, indent=1)
        f.write("\n")
    print("probabilities:", " ".join(f"{v:.3f}" for v in probabilities))
    print("segments:", reference["segments"])
    print("events:", reference["events"])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Measures what reduced-precision products change in each model family's outputs.

    /usr/bin/python3 tools/precision/measure_fixtures.py BUILD_DIR [--outliers]

Runs every fixture model of the families named below once with coreml-run (BUILD_DIR/tools/
coreml-run/coreml-run) on the reduced path for every model (MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1) and once in
fp32 (MURMLY_COMPUTE_FP32=1), on the same inputs: random floats (a fixed seed), integer inputs
set to what the model needs (lengths to the full extent of their input, token ids 0), flexible
extents at their default shape. Prints, per model, the largest absolute difference of any output
and that difference relative to the largest fp32 output value. One prediction each: errors that
compound over a long run show only in the families' own long runs (the voice-activity detector's
74-chunk recording for one). Figures for the table in Platform/Compute/PrecisionRule.hpp.

--outliers gives the float inputs outlier channels, as a layer norm's output can have: along
every axis of more than 8 values, the values at indices 3 and 7 are set to +-30 (60 times the
other values' deviation), so the first products of each model see rows with two values far larger
than the rest. With MURMLY_CPU=avx2 the reduced path is int8 (on a processor without BF16 units
it is anyway).
"""

import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")

MODELS = [
    ("Parakeet", "parakeet/parakeet-tdt-0.6b-v3-coreml/Preprocessor.mlmodelc"),
    ("Parakeet", "parakeet/parakeet-tdt-0.6b-v3-coreml/Encoder.mlmodelc"),
    ("Parakeet", "parakeet/parakeet-tdt-0.6b-v3-coreml/Decoder.mlmodelc"),
    ("Parakeet", "parakeet/parakeet-tdt-0.6b-v3-coreml/JointDecision.mlmodelc"),
    ("Parakeet streaming", "streaming/320ms/streaming_encoder.mlmodelc"),
    ("VAD", "vad/silero-vad-unified-256ms-v6.0.0.mlmodelc"),
    ("VAD", "vad-real/silero-vad-unified-256ms-v6.0.0.mlmodelc"),
    ("diarizer", "diarizer/pyannote_segmentation.mlmodelc"),
    ("diarizer", "diarizer/wespeaker_v2.mlmodelc"),
    ("diarizer", "offline-diarizer/Segmentation.mlmodelc"),
    ("diarizer", "offline-diarizer/Embedding.mlmodelc"),
    ("diarizer", "sortformer/SortformerV2.mlmodelc"),
    ("Qwen3", "qwen3/qwen3_asr_audio_encoder.mlmodelc"),
    ("synthesis", "tts/pocket-tts/flowlm_step.mlmodelc"),
    ("synthesis", "tts/pocket-tts/flow_decoder.mlmodelc"),
    ("synthesis", "tts/pocket-tts/mimi_decoder_v2.mlmodelc"),
]

rng = np.random.default_rng(41)


def signature(folder):
    text = open(os.path.join(folder, "model.mil")).read()
    head = re.search(r"func main<\w+>\((.*?)\)\s*(\[|\{)", text, re.S).group(1)
    params = re.findall(r"tensor<(\w+), \[([^\]]*)\]>\s+(\w+)", head)
    defaults = {}
    m = re.search(r'"DefaultShapes", \{(.*?)\}\)', text)
    if m:
        for name, dims in re.findall(r'\{"(\w+)", \[([^\]]*)\]\}', m.group(1)):
            defaults[name] = [int(d) for d in dims.split(",")]
    out = []
    for dtype, dims, name in params:
        shape = [int(d) if d.strip() != "?" else None for d in dims.split(",")] if dims.strip() else []
        if None in shape:
            shape = defaults.get(name, [d if d is not None else 1 for d in shape])
        out.append((name, dtype, shape))
    return out


def inputs_for(params):
    floats = {n: s for n, t, s in params if t.startswith("fp")}
    result = {}
    for name, dtype, shape in params:
        count = int(np.prod(shape)) if shape else 1
        if dtype.startswith("fp"):
            values = (0.5 * rng.standard_normal(count)).tolist()
            result[name] = {"shape": shape, "dataType": "float32" if dtype == "fp32" else "float16", "values": values}
            continue
        value = 0
        if "length" in name or name.endswith("_len"):
            stem = re.sub(r"_?lengths?$|_len$", "", name)
            match = [s for n, s in floats.items() if n.startswith(stem) or stem.startswith(n)] or list(floats.values())
            value = max(match[0][1:]) if stem in ("mel", "audio", "audio_signal") else match[0][1] if len(match[0]) > 1 else 1
            if stem in ("mel", "audio_signal", "melspectrogram_features"):
                value = match[0][-1]
            if stem == "target":
                value = 1
        result[name] = {"shape": shape, "dataType": "int32", "values": [value] * count}
    return result


def with_outliers(inputs):
    for input_tensor in inputs.values():
        shape = input_tensor["shape"]
        if input_tensor["dataType"] == "int32" or len(shape) < 2:
            continue
        x = np.array(input_tensor["values"]).reshape(shape)
        mask = np.zeros(x.shape, bool)
        for axis, extent in enumerate(shape):
            if extent > 8:
                index = [slice(None)] * len(shape)
                for channel in (3, 7):
                    index[axis] = channel
                    mask[tuple(index)] = True
        x[mask] = np.where(x[mask] >= 0, 30.0, -30.0)
        input_tensor["values"] = x.reshape(-1).tolist()
    return inputs


def run(tool, folder, inputs_file, fp32):
    env = {k: v for k, v in os.environ.items() if k not in ("MURMLY_COMPUTE_FP32", "MURMLY_COMPUTE_REDUCED_EVERY_MODEL")}
    env["MURMLY_COMPUTE_FP32" if fp32 else "MURMLY_COMPUTE_REDUCED_EVERY_MODEL"] = "1"
    done = subprocess.run([tool, folder, inputs_file], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"status {done.returncode}")
    return {k: np.array(v["values"], np.float64) for k, v in json.loads(done.stdout)["outputs"].items()}


def main():
    args = [a for a in sys.argv[1:] if a != "--outliers"]
    outliers = "--outliers" in sys.argv[1:]
    build = args[0] if args else os.path.join(ROOT, "build")
    tool = os.path.join(build, "tools", "coreml-run", "coreml-run")
    print(f"{'family':20} {'model':58} {'max |diff|':>11} {'relative':>9}")
    with tempfile.TemporaryDirectory() as scratch:
        for family, relative in MODELS:
            folder = os.path.join(FIXTURES, relative)
            inputs_file = os.path.join(scratch, "inputs.json")
            with open(inputs_file, "w") as f:
                inputs = inputs_for(signature(folder))
                json.dump(with_outliers(inputs) if outliers else inputs, f)
            try:
                reduced, exact = run(tool, folder, inputs_file, False), run(tool, folder, inputs_file, True)
            except RuntimeError as e:
                print(f"{family:20} {relative:58} failed: {e}")
                continue
            worst, scale = 0.0, 0.0
            for name, values in exact.items():
                if values.size and np.all(np.isfinite(values)):
                    worst = max(worst, float(np.max(np.abs(reduced[name] - values))))
                    scale = max(scale, float(np.max(np.abs(values))))
            print(f"{family:20} {relative:58} {worst:11.2e} {worst / max(scale, 1e-30):9.1e}")


if __name__ == "__main__":
    main()

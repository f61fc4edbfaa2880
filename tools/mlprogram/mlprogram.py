"""The one writer of compiled Core ML model folders for the project's Python fixture generators.

A folder NAME.mlmodelc holds model.mil (the ML program as text), weights/weight.bin (blob storage
version 2) and an empty coremldata.bin, which is what the Core ML stand-in loads. Build the program
with `Program` (statements, constants, weights), then write it with `write_model_folder`.

Generators import it with:
    sys.path.insert(0, os.path.join(ROOT, "tools", "mlprogram")); import mlprogram
"""

import json
import os
import struct

import numpy as np

CODES = {"fp16": 1, "fp32": 2, "uint8": 3, "int8": 4, "int4": 8, "uint1": 9, "uint2": 10, "uint4": 11,
         "uint3": 12, "uint6": 13, "int32": 14}
BITS = {"int4": 4, "uint1": 1, "uint2": 2, "uint4": 4, "uint3": 3, "uint6": 6}


class Weights:
    """Blob storage version 2: a 64-byte header, then 64-byte metadata records each followed by data."""

    def __init__(self):
        self.blobs = bytearray()
        self.count = 0

    def add(self, array, dtype):
        array = np.asarray(array)
        if dtype in BITS:
            bits = BITS[dtype]
            values = array.reshape(-1).astype(np.int64) & ((1 << bits) - 1)
            nbits = len(values) * bits
            data = bytearray((nbits + 7) // 8)
            for i, v in enumerate(values):
                for b in range(bits):
                    if (v >> b) & 1:
                        bit = i * bits + b
                        data[bit // 8] |= 1 << (bit % 8)
            padding = len(data) * 8 - nbits
        else:
            np_type = {"fp16": "<f2", "fp32": "<f4", "uint8": "u1", "int8": "i1", "int32": "<i4"}[dtype]
            data = array.astype(np_type).tobytes()
            padding = 0
        offset = 64 + len(self.blobs)
        record = struct.pack("<IIQQQ", 0xDEADBEEF, CODES[dtype], len(data), offset + 64, padding)
        record += bytes(64 - len(record))
        self.blobs += record + bytes(data)
        while len(self.blobs) % 64:
            self.blobs += b"\0"
        self.count += 1
        return offset

    def bytes(self):
        return struct.pack("<II", self.count, 2) + bytes(56) + bytes(self.blobs)


def hexf(v):
    v = float(v)
    if np.isnan(v):
        return "nan"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    return v.hex()


class Program:
    """Builds model.mil text in either spelling of scalar literals."""

    def __init__(self, long_spelling=False, opset="ios17"):
        self.long = long_spelling
        self.opset = opset
        self.weights = Weights()
        self.lines = []
        self.count = 0

    # literals ---------------------------------------------------------------
    def scalar(self, dtype, text):
        return f"tensor<{dtype}, []>({text})" if self.long else f"{dtype}({text})"

    def string(self, s):
        return self.scalar("string", json.dumps(s))

    def int_(self, v):
        return self.scalar("int32", str(int(v)))

    def bool_(self, v):
        return self.scalar("bool", "true" if v else "false")

    def float_(self, v, dtype="fp32"):
        return self.scalar(dtype, hexf(v))

    def ints(self, values):
        values = [int(v) for v in values]
        return f"tensor<int32, [{len(values)}]>([{', '.join(map(str, values))}])"

    def bools(self, values):
        return f"tensor<bool, [{len(values)}]>([{', '.join('true' if v else 'false' for v in values)}])"

    def blob(self, array, dtype, shape=None):
        shape = list(array.shape) if shape is None else shape
        offset = self.weights.add(array, dtype)
        path = self.string("@model_path/weights/weight.bin")
        return (f"{ttype(dtype, shape)}(BLOBFILE(path = {path}, "
                f"offset = {self.scalar('uint64', str(offset))}))")

    def inline(self, array, dtype):
        a = np.asarray(array)
        flat = ", ".join(hexf(v) if dtype.startswith("fp") else str(int(v)) for v in a.reshape(-1))
        return f"{ttype(dtype, list(a.shape))}([{flat}])"

    # statements -------------------------------------------------------------
    def const(self, name, dtype, shape, literal):
        self.add(f"{ttype(dtype, shape)} {name} = const()[name = {self.string(name)}, val = {literal}];")
        return name

    def weight(self, name, array, dtype="fp32"):
        return self.const(name, dtype, list(np.asarray(array).shape), self.blob(np.asarray(array), dtype))

    def op(self, out_type, name, op, **args):
        inputs = ", ".join(f"{k} = {v}" for k, v in sorted(args.items()))
        self.add(f"{out_type} {name} = {op}({inputs})[name = {self.string(name)}];")
        return name

    def add(self, line):
        self.lines.append(" " * 12 + line)

    def text(self, params, outputs, function="main", extra_functions=(), attrs=""):
        info = "dict<tensor<string, []>, tensor<string, []>>" if self.long else "dict<string, string>"
        version = "1.0" if self.long else "1.3"
        head = f'program({version})\n[buildInfo = {info}({{{{"coremltools-version", "8.1"}}}})]\n{{\n'
        body = self.function_text(function, params, outputs, self.lines, attrs)
        for f in extra_functions:
            body += f
        return head + body + "}\n"

    def function_text(self, name, params, outputs, lines, attrs=""):
        return (f"    func {name}<{self.opset}>({', '.join(params)}){attrs} {{\n" + "\n".join(lines) +
                f"\n        }} -> ({', '.join(outputs)});\n")


def ttype(dtype, shape):
    return f"tensor<{dtype}, [{', '.join('?' if d is None else str(d) for d in shape)}]>"


def array_entry(a, dtype="float32"):
    a = np.asarray(a)
    values = a.reshape(-1).tolist()
    return {"shape": list(a.shape), "dataType": dtype, "values": values}


def write_model_folder(path, program_text, weights):
    """Writes PATH (a .mlmodelc folder): model.mil, weights/weight.bin and an empty coremldata.bin."""
    os.makedirs(os.path.join(path, "weights"), exist_ok=True)
    with open(os.path.join(path, "model.mil"), "w") as f:
        f.write(program_text)
    with open(os.path.join(path, "weights", "weight.bin"), "wb") as f:
        f.write(weights.bytes())
    open(os.path.join(path, "coremldata.bin"), "wb").close()

#!/usr/bin/python3
"""Writes a model package (NAME.mlpackage) beside every compiled fixture (NAME.mlmodelc) that
tools/coreml-fixtures/generate.py made: the same program and the same weight file, held the way
a package holds them (Manifest.json, the protocol-buffer model file, weights/), so that
each package must predict exactly what its compiled twin predicts (NAME.json).

The program text of each compiled fixture is read back here with a small parser of its own and
written as model messages with Debian's python3-protobuf, through the schema the runtime
reads (Platform/CoreML/Package/CoreMLModel.proto, compiled with protoc at run time).

Run with Debian's interpreter: /usr/bin/python3 tools/coreml-fixtures/packages.py [DIR]
(default tests/fixtures/coreml).
"""

import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "fixtures", "coreml")
SCHEMA = os.path.join(ROOT, "Platform", "CoreML", "Package")

work = tempfile.mkdtemp()
subprocess.run(["protoc", "-I", SCHEMA, "--python_out", work, "CoreMLModel.proto"], check=True)
sys.path.insert(0, work)
pb = importlib.import_module("CoreMLModel_pb2")
shutil.rmtree(work)

DTYPES = {"bool": 1, "string": 2, "fp16": 10, "fp32": 11, "fp64": 12, "int8": 21, "int16": 22, "int32": 23,
          "int64": 24, "int4": 25, "uint8": 31, "uint16": 32, "uint32": 33, "uint64": 34, "uint4": 35,
          "uint2": 36, "uint1": 37, "uint6": 38, "uint3": 39}
BITS = {"int4": 4, "uint4": 4, "uint2": 2, "uint1": 1, "uint6": 6, "uint3": 3}
ARRAY_TYPES = {"fp32": 65568, "fp64": 65600, "fp16": 65552, "int32": 131104, "int8": 131080}
SPEC_VERSION = {"ios15": 6, "ios16": 7, "ios17": 8, "ios18": 9}


# ---- reading program text ---------------------------------------------------------------------
TOKEN = re.compile(r"""\s*(?:(?P<arrow>->)|(?P<num>[-+]?(?:0[xX][0-9a-fA-F.]+[pP][-+]?\d+|\d+\.\d*(?:[eE][-+]?\d+)?|\d+(?:[eE][-+]?\d+)?|inf))
                     |(?P<id>[A-Za-z_][A-Za-z0-9_@]*)|(?P<str>"(?:[^"\\]|\\.)*")|(?P<p>[()\[\]{}<>,;=?]))""", re.X)


def tokens(text):
    pos, out = 0, []
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos >= len(text):
            return out
        m = TOKEN.match(text, pos)
        if not m:
            raise ValueError("cannot read the program text at: " + text[pos:pos + 40])
        kind = m.lastgroup
        out.append((kind, m.group(kind)))
        pos = m.end()


class Reader:
    def __init__(self, text):
        self.t = tokens(text)
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else (None, None)

    def next(self):
        tok = self.t[self.i]
        self.i += 1
        return tok

    def is_(self, text):
        return self.peek()[1] == text and self.peek()[0] in ("p", "arrow", "id")

    def expect(self, text):
        tok = self.next()
        if tok[1] != text:
            raise ValueError(f"expected {text}, found {tok}")

    def ident(self):
        kind, text = self.next()
        assert kind == "id", text
        return text

    # types: ("tensor", dtype, shape) ("state", T) ("list", T, n) ("tuple", [T]) ("dict", K, V)
    def type_(self):
        word = self.ident()
        if word == "tensor":
            self.expect("<")
            dtype = self.ident()
            self.expect(",")
            self.expect("[")
            shape = []
            while not self.is_("]"):
                shape.append(None if self.next()[1] == "?" else None)
                kind, text = self.t[self.i - 1]
                shape[-1] = None if text == "?" else int(text)
                if not self.is_("]"):
                    self.expect(",")
            self.expect("]")
            self.expect(">")
            return ("tensor", dtype, shape)
        if word == "state":
            self.expect("<")
            inner = self.type_()
            self.expect(">")
            return ("state", inner)
        if word == "list":
            self.expect("<")
            inner = self.type_()
            self.expect(",")
            n = self.next()[1]
            self.expect(">")
            return ("list", inner, None if n == "?" else int(n))
        if word in ("tuple", "dict"):
            self.expect("<")
            members = []
            while not self.is_(">"):
                members.append(self.type_())
                if not self.is_(">"):
                    self.expect(",")
            self.expect(">")
            return (word, members)
        assert word in DTYPES, word
        return ("tensor", word, [])

    def element(self):
        kind, text = self.peek()
        if text in ("[", "(", "{") and kind == "p":
            self.next()
            close = {"[": "]", "(": ")", "{": "}"}[text]
            items = []
            while not self.is_(close):
                items.append(self.element())
                if not self.is_(close):
                    self.expect(",")
            self.expect(close)
            return (text, items)
        self.next()
        if kind == "num":
            body = text.lstrip("+-")
            if re.fullmatch(r"\d+", body):
                return int(text)
            return float.fromhex(text) if "x" in text.lower() else float(text)
        if kind == "str":
            return json.loads(text)
        if text in ("true", "false"):
            return text == "true"
        if text == "nan":
            return float("nan")
        raise ValueError("unexpected " + text)

    def literal(self):
        t = self.type_()
        self.expect("(")
        if self.peek()[1] == "BLOBFILE":
            self.next()
            self.expect("(")
            args = {}
            while not self.is_(")"):
                key = self.ident()
                self.expect("=")
                args[key] = self.literal()[1]
                if not self.is_(")"):
                    self.expect(",")
            self.expect(")")
            payload = ("BLOBFILE", args["path"], args["offset"])
        elif self.is_(")"):
            payload = None
        else:
            payload = self.element()
        self.expect(")")
        return (t, payload)

    def binding(self):
        if self.is_("("):
            self.next()
            items = []
            while not self.is_(")"):
                items.extend(self.binding())
                if not self.is_(")"):
                    self.expect(",")
            self.expect(")")
            return items
        kind, text = self.peek()
        nxt = self.peek(1)[1]
        if kind == "id" and (text in DTYPES or text in ("tensor", "state", "list", "tuple", "dict")) and nxt in ("(", "<"):
            return [("value", self.literal())]
        self.next()
        return [("name", text)]

    def attributes(self):
        out = {}
        self.expect("[")
        while not self.is_("]"):
            key = self.ident()
            self.expect("=")
            out[key] = self.literal()
            if not self.is_("]"):
                self.expect(",")
        self.expect("]")
        return out

    def statement(self):
        outputs = []
        kind, text = self.peek()
        types = set(DTYPES) | {"tensor", "state", "list", "tuple", "dict"}
        if not (self.peek(1)[1] == "(" and text not in types):
            while True:
                t = self.type_()
                outputs.append((self.ident(), t))
                if self.is_(","):
                    self.next()
                    continue
                break
            self.expect("=")
        op = self.ident()
        self.expect("(")
        inputs = {}
        while not self.is_(")"):
            key = self.ident()
            self.expect("=")
            inputs[key] = self.binding()
            if not self.is_(")"):
                self.expect(",")
        self.expect(")")
        attrs = self.attributes() if self.is_("[") else {}
        self.expect(";")
        return {"op": op, "inputs": inputs, "outputs": outputs, "attributes": attrs}

    def function(self):
        assert self.ident() == "func"
        name = self.ident()
        self.expect("<")
        opset = self.ident()
        self.expect(">")
        self.expect("(")
        params = []
        while not self.is_(")"):
            t = self.type_()
            params.append((self.ident(), t))
            if not self.is_(")"):
                self.expect(",")
        self.expect(")")
        attrs = self.attributes() if self.is_("[") else {}
        self.expect("{")
        statements = []
        while not self.is_("}"):
            statements.append(self.statement())
        self.expect("}")
        self.expect("->")
        self.expect("(")
        outputs = []
        while not self.is_(")"):
            outputs.append(self.ident())
            if not self.is_(")"):
                self.expect(",")
        self.expect(")")
        self.expect(";")
        return {"name": name, "opset": opset, "params": params, "attributes": attrs, "statements": statements,
                "outputs": outputs}

    def program(self):
        assert self.ident() == "program"
        self.expect("(")
        self.next()
        self.expect(")")
        attrs = self.attributes() if self.is_("[") else {}
        self.expect("{")
        functions = []
        while not self.is_("}"):
            functions.append(self.function())
        self.expect("}")
        return {"attributes": attrs, "functions": functions}


# ---- writing model messages -----------------------------------------------------------
def set_type(vt, t):
    if t[0] == "tensor":
        _, dtype, shape = t
        tt = vt.tensorType
        tt.dataType = DTYPES[dtype]
        tt.rank = len(shape)
        for d in shape:
            dim = tt.dimensions.add()
            if d is None:
                dim.unknown.variadic = False
            else:
                dim.constant.size = d
        if not shape:
            vt.tensorType.SetInParent()
    elif t[0] == "state":
        set_type(vt.stateType.wrappedType, t[1])
    elif t[0] == "list":
        set_type(vt.listType.type, t[1])
        if t[2] is None:
            vt.listType.length.unknown.variadic = False
        else:
            vt.listType.length.constant.size = t[2]
    elif t[0] == "tuple":
        vt.tupleType.SetInParent()
        for m in t[1]:
            set_type(vt.tupleType.types.add(), m)
    elif t[0] == "dict":
        set_type(vt.dictionaryType.keyType, t[1][0])
        set_type(vt.dictionaryType.valueType, t[1][1])


def flatten(e):
    if isinstance(e, tuple):
        return [x for item in e[1] for x in flatten(item)]
    return [e]


def set_tensor(tv, dtype, payload):
    values = flatten(payload)
    if dtype == "fp32":
        tv.floats.SetInParent()
        tv.floats.values.extend(values)
    elif dtype == "fp64":
        tv.doubles.SetInParent()
        tv.doubles.values.extend(values)
    elif dtype == "fp16":
        tv.bytes.values = np.asarray(values, dtype="<f2").tobytes()
    elif dtype in ("int32", "int16", "uint16"):
        tv.ints.SetInParent()
        tv.ints.values.extend(int(v) for v in values)
    elif dtype in ("int8", "uint8"):
        tv.bytes.values = np.asarray(values, dtype="i1" if dtype == "int8" else "u1").tobytes()
    elif dtype == "uint32":
        tv.bytes.values = np.asarray(values, dtype="<u4").tobytes()
    elif dtype in ("int64", "uint64"):
        tv.longInts.SetInParent()
        tv.longInts.values.extend(int(v) for v in values)
    elif dtype == "bool":
        tv.bools.SetInParent()
        tv.bools.values.extend(bool(v) for v in values)
    elif dtype == "string":
        tv.strings.SetInParent()
        tv.strings.values.extend(values)
    elif dtype in BITS:
        bits = BITS[dtype]
        data = bytearray((len(values) * bits + 7) // 8)
        for i, v in enumerate(values):
            v = int(v) & ((1 << bits) - 1)
            for b in range(bits):
                if (v >> b) & 1:
                    data[(i * bits + b) // 8] |= 1 << ((i * bits + b) % 8)
        tv.bytes.values = bytes(data)
    else:
        raise ValueError(dtype)


def set_value(value, literal):
    t, payload = literal
    set_type(value.type, t)
    if isinstance(payload, tuple) and payload[0] == "BLOBFILE":
        value.blobFileValue.fileName = payload[1]
        value.blobFileValue.offset = payload[2]
        return
    set_payload(value.immediateValue, t, payload)


def set_payload(imm, t, payload):
    if t[0] == "tensor":
        set_tensor(imm.tensor, t[1], payload)
    elif t[0] == "dict":
        imm.dictionary.SetInParent()
        for pair in payload[1]:
            kv = imm.dictionary.values.add()
            set_value(kv.key, (t[1][0], pair[1][0]))
            set_value(kv.value, (t[1][1], pair[1][1]))
    else:
        raise ValueError("values of type " + t[0] + " are not written by this generator")


def flexible_shapes(function):
    """DefaultShapes / RangeDims / EnumeratedShapes of FlexibleShapeInformation, by input name."""
    info = {"default": {}, "range": {}, "enumerated": {}}
    attr = function["attributes"].get("FlexibleShapeInformation")
    if not attr:
        return info
    for section in attr[1][1]:
        kind, table = section[1][0], section[1][1]
        for pair in table[1]:
            key, val = pair[1][0], pair[1][1]
            if kind == "DefaultShapes":
                info["default"][key] = flatten(val)
            elif kind == "RangeDims":
                info["range"][key] = [flatten(r) for r in val[1]]
            elif kind == "EnumeratedShapes":
                for entry in val[1]:
                    info["enumerated"].setdefault(entry[1][0], []).append(flatten(entry[1][1]))
    return info


def describe(fd, name, t, flex=None, state=False):
    fd.name = name
    array = fd.type.stateType.arrayType if state else fd.type.multiArrayType
    _, dtype, shape = t
    array.dataType = ARRAY_TYPES[dtype]
    if flex and name in flex["default"]:
        array.shape.extend(flex["default"][name])
    elif all(d is not None for d in shape):
        array.shape.extend(shape)
    if flex and name in flex["range"]:
        for lo, hi in flex["range"][name]:
            r = array.shapeRange.sizeRanges.add()
            r.lowerBound = lo
            r.upperBound = hi
    if flex and name in flex["enumerated"]:
        for s in flex["enumerated"][name]:
            array.enumeratedShapes.shapes.add().shape.extend(s)


def build_model(program):
    model = pb.Model()
    functions = program["functions"]
    version = max(SPEC_VERSION[f["opset"]] for f in functions)
    if len(functions) > 1:
        version = max(version, 9)
    model.specificationVersion = version
    prog = model.mlProgram
    prog.version = 1
    build = program["attributes"].get("buildInfo")
    if build:
        set_value(prog.attributes["buildInfo"], build)
        for pair in build[1][1]:
            model.description.metadata.userDefined["com.github.apple.coremltools." + pair[1][0].split("-")[-1]] = pair[1][1]
    for f in functions:
        opset = "CoreML" + str(int(f["opset"][3:]) - 10)
        fn = prog.functions[f["name"]]
        fn.opset = opset
        declared = {}
        for name, t in f["params"]:
            nvt = fn.inputs.add()
            nvt.name = name
            set_type(nvt.type, t)
            declared[name] = t
        block = fn.block_specializations[opset]
        block.outputs.extend(f["outputs"])
        for s in f["statements"]:
            op = block.operations.add()
            op.type = s["op"]
            for key, bindings in s["inputs"].items():
                arg = op.inputs[key]
                for kind, b in bindings:
                    binding = arg.arguments.add()
                    if kind == "name":
                        binding.name = b
                    else:
                        set_value(binding.value, b)
            for name, t in s["outputs"]:
                nvt = op.outputs.add()
                nvt.name = name
                set_type(nvt.type, t)
                declared[name] = t
            for key, lit in s["attributes"].items():
                set_value(op.attributes[key], lit)

        flex = flexible_shapes(f)
        if len(functions) > 1:
            fd = model.description.functions.add()
            fd.name = f["name"]
            inputs, outputs, states = fd.input, fd.output, fd.state
        else:
            inputs, outputs, states = model.description.input, model.description.output, model.description.state
        for name, t in f["params"]:
            if t[0] == "state":
                describe(states.add(), name, t[1], state=True)
            else:
                describe(inputs.add(), name, t, flex)
        for name in f["outputs"]:
            describe(outputs.add(), name, declared[name])
    if len(functions) > 1:
        model.description.defaultFunctionName = "main"
    return model


def write_package(name):
    compiled = os.path.join(DIR, name + ".mlmodelc")
    with open(os.path.join(compiled, "model.mil")) as f:
        program = Reader(f.read()).program()
    model = build_model(program)

    package = os.path.join(DIR, name + ".mlpackage")
    shutil.rmtree(package, ignore_errors=True)
    data = os.path.join(package, "Data", "com.apple.CoreML")
    os.makedirs(os.path.join(data, "weights"))
    with open(os.path.join(data, "model.mlmodel"), "wb") as f:
        f.write(model.SerializeToString(deterministic=True))
    weights = os.path.join(compiled, "weights", "weight.bin")
    if os.path.exists(weights):
        shutil.copyfile(weights, os.path.join(data, "weights", "weight.bin"))
    ids = [str(uuid.uuid5(uuid.NAMESPACE_URL, "murmly-fixture/" + name + "/" + item)).upper()
           for item in ("model", "weights")]
    manifest = {
        "fileFormatVersion": "1.0.0",
        "itemInfoEntries": {
            ids[0]: {"author": "com.apple.CoreML", "description": "Core ML model file",
                     "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"},
            ids[1]: {"author": "com.apple.CoreML", "description": "Core ML model weights",
                     "name": "weights", "path": "com.apple.CoreML/weights"},
        },
        "rootModelIdentifier": ids[0],
    }
    with open(os.path.join(package, "Manifest.json"), "w") as f:
        json.dump(manifest, f, indent=4, sort_keys=True)
        f.write("\n")


for entry in sorted(os.listdir(DIR)):
    if entry.endswith(".mlmodelc"):
        write_package(entry[:-len(".mlmodelc")])
        print("wrote", entry[:-len(".mlmodelc")] + ".mlpackage")

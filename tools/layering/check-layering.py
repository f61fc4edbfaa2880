#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers point down only: Murmly -> Sonaric -> Platform.
  Platform/      may not include Sonaric/ or Murmly/.
  Sonaric/       may not include Murmly/ nor Qt (the toolkit runs without Qt).

Inside the trees, floors point down too (see the tables below):
  Murmly/        main -> MurmlyApp -> App -> Views -> ViewModels -> Pipeline -> Engines, Enhancement
                 -> Core; a folder includes only floors below its own (Engines and Enhancement
                 share a floor and do not include each other).
  Sonaric/       the foundation folders (Support, Diagnostics, Audio, Features, CoreMLSupport,
                 ModelStore) do not include the subsystems; nothing inside includes the front door.
  Platform/CoreML/Mil/
                 ProgramModel -> Parser, FunctionBuilder (the loader) -> Ops/ -> OpRegistry
                 -> OpBuilder -> the core (Ast, DType, Tensor, Operation, ...); the loader reaches
                 the operations only through the registry. Files of one floor may include each
                 other.
Files a table does not name are not checked inside their tree. EXCEPTIONS lists the includes
that stay against a rule, each with its reason.

Usage: check-layering.py [ROOT]   (ROOT defaults to the project root above this script)
Prints one line per wrong include and exits 1 if there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".hh")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Qt headers: <QString>, <QtCore/QObject>, <QtWidgets>.
QT_HEADER = re.compile(r"^(Qt[A-Za-z]*(/.*)?|Q[A-Z][A-Za-z0-9]*)$")


# Murmly's floors, top first: the first folder under Murmly/ (or the file name at its top).
MURMLY_FLOORS = {
    "main": 8, "MurmlyApp": 7, "App": 6, "Views": 5, "ViewModels": 4, "Pipeline": 3,
    "Engines": 2, "Enhancement": 2, "Core": 1,
}

SONARIC_FOUNDATIONS = {"Support", "Diagnostics", "Audio", "Features", "CoreMLSupport", "ModelStore"}
SONARIC_SUBSYSTEMS = {"ASR", "Diarizer", "OfflineDiarizer", "Streaming", "Vocabulary", "Qwen3", "TTS", "VAD"}

MIL = "Platform/CoreML/Mil/"
# The Core ML program loader's floors, top first: a file's base name, or "Ops" for Ops/.
MIL_FLOORS = {
    "ProgramModel": 6, "Parser": 5, "FunctionBuilder": 5, "Ops": 4, "OpRegistry": 3, "OpBuilder": 2,
    "FunctionScope": 1, "Ast": 1, "DType": 1, "Tensor": 1, "Operation": 1, "WeightFile": 1, "CopyPlan": 1,
    "MemoryBudget": 1, "CompiledFunction": 1,
}
MIL_LOADER = {"ProgramModel", "Parser", "FunctionBuilder"}

# (including file, included header) -> why it stays.
EXCEPTIONS = {
    ("Sonaric/CoreMLSupport/ANEMemoryOptimizer.cpp", "Sonaric/Diarizer/DiarizerError.hpp"):
        "the Neural-Engine memory optimizer raises the diarizers' own error cases "
        "(memoryAllocationFailed, invalidArrayBounds), which callers catch as DiarizerError",
    ("Sonaric/ModelStore/ModelNames.hpp", "Sonaric/Diarizer/SortformerConfig.hpp"):
        "each Sortformer model variant names its configuration preset and checks a configuration "
        "against it (ModelNames::Sortformer::config, isCompatible)",
}


def layer_of(path):
    """The layer a project-relative path (with / separators) belongs to, or None."""
    if path.startswith("Murmly/Core/"):
        return "Murmly/Core"
    for name in ("Platform", "Sonaric", "Murmly"):
        if path.startswith(name + "/"):
            return name
    return None


def target_of(root, including, spelled):
    """What an include names: a project path, 'Qt', or None (the standard library, other libraries)."""
    if QT_HEADER.match(spelled):
        return "Qt"
    if layer_of(spelled):
        return spelled
    # An include relative to the including file, e.g. "../Pipeline/Recorder.hpp".
    beside = os.path.normpath(os.path.join(os.path.dirname(including), spelled))
    if os.path.isfile(os.path.join(root, beside)):
        return beside.replace(os.sep, "/")
    return None


def unit_in(path, tree):
    """The first folder under `tree` (a prefix ending in /), or the base name of a file directly in it."""
    rest = path[len(tree):]
    first = rest.split("/", 1)[0]
    return first if "/" in rest else os.path.splitext(first)[0]


def within_tree(source, target):
    """Why an include breaks a floor rule inside a tree, or None."""
    if source.startswith(MIL) and target.startswith(MIL):
        here, there = unit_in(source, MIL), unit_in(target, MIL)
        if here == there or here not in MIL_FLOORS or there not in MIL_FLOORS:
            return None
        if here in MIL_LOADER and there == "Ops":
            return "the Mil loader reaches the operations only through OpRegistry"
        if MIL_FLOORS[there] > MIL_FLOORS[here]:
            return f"Mil/{here} may not include Mil/{there}, a floor above its own"
        return None
    if source.startswith("Sonaric/") and target.startswith("Sonaric/"):
        here, there = unit_in(source, "Sonaric/"), unit_in(target, "Sonaric/")
        if target == "Sonaric/Sonaric.hpp" and source != target:
            return "nothing inside the toolkit includes its front door"
        if here in SONARIC_FOUNDATIONS and there in SONARIC_SUBSYSTEMS:
            return f"Sonaric/{here} (a foundation) may not include the subsystem Sonaric/{there}"
        return None
    if source.startswith("Murmly/") and target.startswith("Murmly/"):
        here, there = unit_in(source, "Murmly/"), unit_in(target, "Murmly/")
        if here == there or here not in MURMLY_FLOORS or there not in MURMLY_FLOORS:
            return None
        if MURMLY_FLOORS[there] >= MURMLY_FLOORS[here]:
            return f"Murmly/{here} may not include Murmly/{there}, a floor at or above its own"
    return None


def forbidden(source, target):
    """Why the include of `target` by the file `source` is wrong, or None when it is allowed."""
    if target is None:
        return None
    source_layer = layer_of(source)
    target_layer = "Qt" if target == "Qt" else layer_of(target)
    if source_layer == "Platform" and target_layer in ("Sonaric", "Murmly", "Murmly/Core"):
        return "Platform may not include the toolkit or the application"
    if source_layer == "Sonaric" and target_layer in ("Murmly", "Murmly/Core", "Qt"):
        return "Sonaric may not include the application or Qt"
    if target == "Qt" or (source, target) in EXCEPTIONS:
        return None
    return within_tree(source, target)


def violations(root):
    found = []
    for top in ("Platform", "Sonaric", "Murmly"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        spelled = match.group(2).strip()
                        reason = forbidden(relative, target_of(root, relative, spelled))
                        if reason:
                            found.append(f"{relative}:{number}: includes {spelled}: {reason}")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = violations(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) point up the layers (Murmly -> Sonaric -> Platform).", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers point down only: Murmly -> Sonaric -> Platform.
  Platform/      may not include Sonaric/ or Murmly/.
  Sonaric/       may not include Murmly/ nor Qt (the toolkit runs without Qt).
  Murmly/Core/   may not include Murmly's other folders (every part of the application uses it).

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


def forbidden(source_layer, target):
    """Why the include is wrong, or None when it is allowed."""
    if target is None:
        return None
    target_layer = "Qt" if target == "Qt" else layer_of(target)
    if source_layer == "Platform" and target_layer in ("Sonaric", "Murmly", "Murmly/Core"):
        return "Platform may not include the toolkit or the application"
    if source_layer == "Sonaric" and target_layer in ("Murmly", "Murmly/Core", "Qt"):
        return "Sonaric may not include the application or Qt"
    if source_layer == "Murmly/Core" and target_layer == "Murmly":
        return "Murmly/Core may not include Murmly's other folders"
    return None


def violations(root):
    found = []
    for top in ("Platform", "Sonaric", "Murmly"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                source_layer = layer_of(relative)
                with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        spelled = match.group(2).strip()
                        reason = forbidden(source_layer, target_of(root, relative, spelled))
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

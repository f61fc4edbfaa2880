#!/usr/bin/env python3
"""The layering check itself: a tree that keeps the layers (and the floors inside each tree) passes,
and each kind of upward include added to it makes the check fail and name the file and line."""

import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_layering", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layering.py"))
check_layering = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layering)

# A small tree whose includes all point down.
CLEAN = {
    "Platform/Foundation/Json.hpp": '#include <string>\n',
    "Platform/Audio/AudioFile.cpp": '#include "Platform/Foundation/Json.hpp"\n#include <vector>\n',
    "Sonaric/ASR/AsrManager.cpp": '#include "Platform/Audio/AudioFile.hpp"\n#include "Sonaric/ASR/AsrManager.hpp"\n',
    "Sonaric/ASR/AsrManager.hpp": '#pragma once\n',
    "Murmly/Core/Settings.hpp": '#include <QSettings>\n#include "Sonaric/ASR/AsrManager.hpp"\n#include "Murmly/Core/Error.hpp"\n',
    "Murmly/Core/Error.hpp": '#pragma once\n',
    "Murmly/Views/Window.cpp": '#include <QWidget>\n#include "Murmly/Core/Settings.hpp"\n#include "Murmly/Pipeline/Recorder.hpp"\n',
    "Murmly/Pipeline/Recorder.hpp": '#include "Murmly/Engines/Engine.hpp"\n',
    "Murmly/Engines/Engine.hpp": '#include "Murmly/Core/Error.hpp"\n',
    "Murmly/Enhancement/Provider.hpp": '#pragma once\n',
    "Murmly/ViewModels/Updates.cpp": '#include "Murmly/Pipeline/Recorder.hpp"\n',
    "Murmly/App/Shell.cpp": '#include "Murmly/Views/Window.hpp"\n#include "Murmly/ViewModels/Updates.hpp"\n',
    "Sonaric/ModelStore/Names.hpp": '#include "Sonaric/Diagnostics/AppLogger.hpp"\n',
    "Sonaric/Streaming/Manager.hpp": '#include "Sonaric/ASR/AsrManager.hpp"\n#include "Sonaric/ModelStore/Names.hpp"\n',
    "Sonaric/Sonaric.hpp": '#include "Sonaric/Streaming/Manager.hpp"\n',
    "Platform/CoreML/Mil/ProgramModel.cpp": '#include "Platform/CoreML/Mil/FunctionBuilder.hpp"\n',
    "Platform/CoreML/Mil/FunctionBuilder.cpp": '#include "Platform/CoreML/Mil/OpRegistry.hpp"\n#include "Platform/CoreML/Mil/Tensor.hpp"\n',
    # An include that breaks a floor rule but is named in EXCEPTIONS with its reason.
    "Sonaric/ModelStore/ModelNames.hpp": '#include "Sonaric/Diarizer/SortformerConfig.hpp"\n',
    "Platform/CoreML/Mil/Ops/Conv.cpp": '#include "Platform/CoreML/Mil/OpRegistry.hpp"\n#include "Platform/CoreML/Mil/Ops/Support.hpp"\n',
    "Platform/CoreML/Mil/OpBuilder.hpp": '#include "Platform/CoreML/Mil/Operation.hpp"\n',
    "Platform/CoreML/Mil/Operation.hpp": '#include "Platform/CoreML/Mil/Tensor.hpp"\n',
    "Platform/CoreML/Mil/OpBuilder.cpp": '#include "Platform/CoreML/Mil/OpBuilder.hpp"\n#include "Platform/CoreML/Mil/FunctionScope.hpp"\n',
    "Platform/CoreML/Mil/FunctionScope.hpp": '#include "Platform/CoreML/Mil/Ast.hpp"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            code = check_layering.main(["check-layering.py", root])
        return Result(code, stdout.getvalue(), stderr.getvalue())


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


class CheckLayeringTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_layers_passes(self):
        result = run_check(CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_an_upward_include_fails_and_names_its_place(self):
        cases = [
            ("Platform/Audio/AudioFile.cpp", '#include "Sonaric/ASR/AsrManager.hpp"'),
            ("Platform/Foundation/Json.hpp", '#  include <Murmly/Core/Error.hpp>'),
            ("Sonaric/ASR/AsrManager.cpp", '#include "Murmly/Core/Settings.hpp"'),
            ("Sonaric/ASR/AsrManager.hpp", '#include <QString>'),
            ("Sonaric/ASR/AsrManager.hpp", '#include <QtCore/QObject>'),
            ("Murmly/Core/Error.hpp", '#include "Murmly/Pipeline/Recorder.hpp"'),
            ("Murmly/Core/Error.hpp", '#include "../Views/Window.cpp"'),
            # Floors inside the trees.
            ("Murmly/ViewModels/Updates.cpp", '#include "Murmly/App/Shell.hpp"'),
            ("Murmly/Engines/Engine.hpp", '#include "Murmly/Enhancement/Provider.hpp"'),
            ("Sonaric/ModelStore/Names.hpp", '#include "Sonaric/Streaming/Manager.hpp"'),
            ("Sonaric/Streaming/Manager.hpp", '#include "Sonaric/Sonaric.hpp"'),
            ("Platform/CoreML/Mil/Ops/Conv.cpp", '#include "Platform/CoreML/Mil/FunctionBuilder.hpp"'),
            ("Platform/CoreML/Mil/Operation.hpp", '#include "Platform/CoreML/Mil/OpBuilder.hpp"'),
            ("Platform/CoreML/Mil/OpBuilder.cpp", '#include "Platform/CoreML/Mil/FunctionBuilder.hpp"'),
            ("Platform/CoreML/Mil/FunctionBuilder.cpp", '#include "Platform/CoreML/Mil/Ops/Support.hpp"'),
        ]
        for path, include in cases:
            with self.subTest(path=path, include=include):
                files = dict(CLEAN)
                files[path] = files[path] + include + "\n"
                line = files[path].count("\n")
                result = run_check(files)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{path}:{line}:", result.stdout)
                self.assertEqual(result.stdout.count("\n"), 1, result.stdout)


if __name__ == "__main__":
    unittest.main()

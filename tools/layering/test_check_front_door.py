#!/usr/bin/env python3
"""The front-door check itself: a tree where every header is decided passes; an undecided header,
a header both listed and named internal, and a stale name each fail and are named."""

import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_front_door", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-front-door.py"))
check_front_door = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_front_door)

DOOR = '#pragma once\n#include "Sonaric/VAD/VadManager.hpp"\n#include <vector>\n'
HEADERS = ["Sonaric/VAD/VadManager.hpp", "Sonaric/VAD/SpeechSegmenter.hpp"]
INTERNAL = {"Sonaric/VAD/SpeechSegmenter.hpp"}


def problems(headers, internal, door=DOOR):
    with tempfile.TemporaryDirectory() as root:
        for path in headers + ["Sonaric/VAD/VadManager.cpp"]:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w").close()
        with open(os.path.join(root, "Sonaric/Sonaric.hpp"), "w") as out:
            out.write(door)
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            return check_front_door.problems(root, internal)


class CheckFrontDoorTest(unittest.TestCase):
    def test_every_header_decided_passes(self):
        self.assertEqual(problems(HEADERS, INTERNAL), [])

    def test_each_fault_is_named(self):
        cases = [
            ("undecided", HEADERS + ["Sonaric/Streaming/StreamingAsrManager.hpp"], INTERNAL,
             "Sonaric/Streaming/StreamingAsrManager.hpp: neither"),
            ("both", HEADERS, INTERNAL | {"Sonaric/VAD/VadManager.hpp"}, "Sonaric/VAD/VadManager.hpp: in"),
            ("stale internal", HEADERS, INTERNAL | {"Sonaric/VAD/Gone.hpp"}, "Sonaric/VAD/Gone.hpp: named internal"),
            ("stale include", ["Sonaric/VAD/SpeechSegmenter.hpp"], INTERNAL, "Sonaric/VAD/VadManager.hpp: included"),
        ]
        for name, headers, internal, expected in cases:
            with self.subTest(name):
                found = problems(headers, internal)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The standalone check itself, on a small project with a unity batch of two files whose second
uses std::vector without including it (the batch compiles, the file alone does not): the check
names that file and fails, and passes once the file includes what it uses. Without --all it looks
only at what changed since the last commit, and at the sources that include a changed header."""

import contextlib
import io
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_standalone", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-standalone.py"))
check_standalone = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_standalone)

COMPILER = shutil.which("c++") or shutil.which("g++")

FILES = {
    "src/Helper.hpp": "#pragma once\ninline int helper() { return 1; }\n",
    "src/First.cpp": '#include <vector>\n#include "src/Helper.hpp"\nint first() { return std::vector<int>{helper()}.front(); }\n',
    "src/Second.cpp": "int second() { return std::vector<int>{2}.front(); }\n",
}


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as file:
        file.write(text)


@unittest.skipUnless(COMPILER and shutil.which("git"), "needs a C++ compiler and git")
class CheckStandaloneTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.build = os.path.join(self.root, "build")
        for path, text in FILES.items():
            write(self.root, path, text)
        batch = os.path.join(self.build, "CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx")
        write(self.root, batch, "".join(f'#include "{os.path.join(self.root, "src", name)}"\n'
                                        for name in ("First.cpp", "Second.cpp")))
        command = [COMPILER, "-std=c++20", "-I" + self.root, "-o", "CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.o",
                   "-c", batch]
        write(self.root, "build/compile_commands.json",
              json.dumps([{"directory": self.build, "command": " ".join(command), "file": batch}]))
        # The batch compiles: the first file's include serves the second.
        self.assertEqual(subprocess.run(command[:-4] + ["-fsyntax-only", batch]).returncode, 0)
        self.git("init", "-q")
        self.git("add", "src")
        self.git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first")

    def git(self, *arguments):
        subprocess.run(["git", "-C", self.root, *arguments], check=True)

    def run_check(self, *arguments):
        out, err = io.StringIO(), io.StringIO()
        saved = sys.argv
        sys.argv = ["check-standalone.py", self.build, "--root", self.root, *arguments]
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = check_standalone.main()
        finally:
            sys.argv = saved
        return status, out.getvalue(), err.getvalue()

    def test_a_file_that_relies_on_its_batch_fails_and_passes_once_it_includes_what_it_uses(self):
        status, out, err = self.run_check("--all")
        self.assertEqual(status, 1)
        self.assertIn("src/Second.cpp does not compile on its own", err)
        self.assertNotIn("First.cpp", err)
        write(self.root, "src/Second.cpp", "#include <vector>\n" + FILES["src/Second.cpp"])
        status, out, err = self.run_check("--all")
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(os.path.join(self.build, "standalone-checked")))

    def test_without_all_only_what_changed_and_what_includes_a_changed_header_is_compiled(self):
        self.git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "second")
        status, out, err = self.run_check()
        self.assertEqual(status, 0, err)  # nothing changed in the last commit
        self.assertIn("compiling 0 of the 2 sources", out)
        write(self.root, "src/Helper.hpp", FILES["src/Helper.hpp"] + "// changed\n")
        status, out, err = self.run_check()
        self.assertEqual(status, 0, err)  # First.cpp, which includes it, compiles alone
        self.assertIn("compiling 1 of the 2 sources", out)
        write(self.root, "src/Second.cpp", FILES["src/Second.cpp"] + "// changed\n")
        status, out, err = self.run_check()
        self.assertEqual(status, 1)
        self.assertIn("src/Second.cpp does not compile on its own", err)

    def test_without_a_history_to_compare_nothing_is_compiled_and_the_check_says_so(self):
        shutil.rmtree(os.path.join(self.root, ".git"))
        status, out, err = self.run_check()
        self.assertEqual(status, 0, err)
        self.assertIn("nothing checked", out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The standalone check itself, on a small project with a unity batch of two files whose second
uses std::vector without including it (the batch compiles, the file alone does not): the check
names that file and fails, and passes once the file includes what it uses. Without --all it looks
at what changed since the last sweep recorded in the repository (or the build's last passing run
after it), and at the sources that include a changed header, directly or through another header;
a fresh clone therefore checks everything since the sweep, not only its last commit."""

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

SECOND_BROKEN = "int second() { return std::vector<int>{2}.front(); }\n"
SECOND_FIXED = "#include <vector>\n" + SECOND_BROKEN
FILES = {
    "src/Inner.hpp": "#pragma once\ninline int inner() { return 1; }\n",
    "src/Helper.hpp": '#pragma once\n#include "src/Inner.hpp"\ninline int helper() { return inner(); }\n',
    "src/First.cpp": '#include <vector>\n#include "src/Helper.hpp"\nint first() { return std::vector<int>{helper()}.front(); }\n',
    "src/Second.cpp": SECOND_BROKEN,
}
SWEPT = os.path.join("tools", "standalone", "swept-commit")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as file:
        file.write(text)


def git(root, *arguments):
    return subprocess.run(["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t", *arguments], check=True,
                          capture_output=True, text=True).stdout.strip()


def commit(root, message):
    git(root, "add", "-A")
    git(root, "commit", "-q", "--allow-empty", "-m", message)
    return git(root, "rev-parse", "HEAD")


def configure(root, include_folders=()):
    """A build folder for the project at `root`: one unity batch of First.cpp and Second.cpp, and
    its compile command, which also looks for headers in `include_folders` (relative to the build
    folder). Returns the build folder."""
    build = os.path.join(root, "build")
    batch = os.path.join(build, "CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx")
    write(root, batch, "".join(f'#include "{os.path.join(root, "src", name)}"\n' for name in ("First.cpp", "Second.cpp")))
    command = [COMPILER, "-std=c++20", "-I" + root, *[f"-I{folder}" for folder in include_folders],
               "-o", "CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.o", "-c", batch]
    write(root, "build/compile_commands.json",
          json.dumps([{"directory": build, "command": " ".join(command), "file": batch}]))
    with open(os.path.join(root, ".gitignore"), "w", encoding="utf-8") as file:
        file.write("build/\n")
    return build


def run_check(root, build, *arguments):
    out, err = io.StringIO(), io.StringIO()
    saved = sys.argv
    sys.argv = ["check-standalone.py", build, "--root", root, *arguments]
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = check_standalone.main()
    finally:
        sys.argv = saved
    return status, out.getvalue(), err.getvalue()


@unittest.skipUnless(COMPILER and shutil.which("git"), "needs a C++ compiler and git")
class CheckStandaloneTest(unittest.TestCase):
    def setUp(self):
        self.root = self.folder()
        for path, text in FILES.items():
            write(self.root, path, text)
        self.build = configure(self.root)
        # The batch compiles: the first file's include serves the second.
        batch = os.path.join(self.build, "CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx")
        self.assertEqual(subprocess.run([COMPILER, "-std=c++20", "-I" + self.root, "-fsyntax-only", batch]).returncode, 0)
        git(self.root, "init", "-q")
        self.first = commit(self.root, "first")

    def folder(self):
        path = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, path)
        return path

    def record_sweep(self, at):
        write(self.root, SWEPT, at + "\n")
        return commit(self.root, "sweep")

    def clone(self, *options):
        """A fresh clone of the project, with a build folder of its own and no record of any run."""
        copy = os.path.join(self.folder(), "clone")
        subprocess.run(["git", "clone", "-q", *options, "file://" + self.root, copy], check=True)
        return copy, configure(copy)

    def test_a_file_that_relies_on_its_batch_fails_and_passes_once_it_includes_what_it_uses(self):
        status, out, err = run_check(self.root, self.build, "--all")
        self.assertEqual(status, 1)
        self.assertIn("src/Second.cpp does not compile on its own", err)
        self.assertNotIn("First.cpp", err)
        self.assertFalse(os.path.exists(os.path.join(self.root, SWEPT)))
        write(self.root, "src/Second.cpp", SECOND_FIXED)
        commit(self.root, "fixed")
        status, out, err = run_check(self.root, self.build, "--all")
        self.assertEqual(status, 0, err)
        # A sweep that passed is recorded for this build and, to be committed, in the repository.
        head = git(self.root, "rev-parse", "HEAD")
        for record in (os.path.join(self.build, "standalone-checked"), os.path.join(self.root, SWEPT)):
            with open(record, encoding="utf-8") as file:
                self.assertEqual(file.read().strip(), head)

    def test_what_changed_since_the_sweep_and_what_includes_a_changed_header_at_any_depth_is_compiled(self):
        self.record_sweep(self.first)
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 0, err)  # no source changed since the sweep
        self.assertIn("compiling 0 of the 2 sources", out)
        write(self.root, "src/Inner.hpp", FILES["src/Inner.hpp"] + "// changed\n")
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 0, err)  # First.cpp, which includes it through Helper.hpp, compiles alone
        self.assertIn("compiling 1 of the 2 sources", out)
        write(self.root, "src/Second.cpp", SECOND_BROKEN + "// changed\n")
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 1)
        self.assertIn("src/Second.cpp does not compile on its own", err)

    def test_a_fresh_clone_checks_every_commit_since_the_sweep_not_only_its_last(self):
        write(self.root, "src/Second.cpp", SECOND_FIXED)
        swept = commit(self.root, "every file compiles alone")
        self.record_sweep(swept)
        write(self.root, "src/Second.cpp", SECOND_BROKEN)
        commit(self.root, "a merge that breaks Second.cpp alone")
        write(self.root, "src/First.cpp", FILES["src/First.cpp"] + "// a one-file change\n")
        commit(self.root, "a later one-file commit")
        clone, build = self.clone()
        status, out, err = run_check(clone, build, "--jobs", "2")
        self.assertEqual(status, 1, out)
        self.assertIn("compiling 2 of the 2 sources", out)
        self.assertIn("src/Second.cpp does not compile on its own", err)
        # Once it passes, the build's own record is the base: it comes after the sweep.
        write(clone, "src/Second.cpp", SECOND_FIXED)
        commit(clone, "fixed")
        self.assertEqual(run_check(clone, build, "--jobs", "2")[0], 0)
        write(clone, "src/First.cpp", FILES["src/First.cpp"] + "// another change\n")
        status, out, err = run_check(clone, build, "--jobs", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("compiling 1 of the 2 sources", out)

    def test_without_a_readable_sweep_every_file_is_compiled_where_the_cores_allow(self):
        # A shallow clone knows neither the recorded commit nor HEAD's parent.
        self.record_sweep(self.first)
        write(self.root, "src/First.cpp", FILES["src/First.cpp"] + "// changed\n")
        commit(self.root, "last")
        clone, build = self.clone("--depth", "1")
        status, out, err = run_check(clone, build, "--jobs", str(check_standalone.SWEEP_JOBS))
        self.assertEqual(status, 1)
        self.assertIn("compiling 2 of the 2 sources", out)
        self.assertIn("src/Second.cpp does not compile on its own", err)
        status, out, err = run_check(clone, build, "--jobs", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("nothing checked", out)

    def test_a_deep_clone_without_a_record_checks_at_least_the_last_commit_on_few_cores(self):
        write(self.root, "src/Second.cpp", SECOND_BROKEN + "// changed\n")
        commit(self.root, "second")
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 1)
        self.assertIn("only HEAD's own change", out)
        self.assertIn("src/Second.cpp does not compile on its own", err)

    def test_a_run_that_checked_only_heads_change_records_nothing_so_a_later_run_checks_what_it_skipped(self):
        write(self.root, "src/Second.cpp", SECOND_FIXED)
        swept = commit(self.root, "every file compiles alone")
        self.record_sweep(swept)
        write(self.root, "src/Second.cpp", SECOND_BROKEN)
        commit(self.root, "a commit that breaks Second.cpp alone")
        write(self.root, "README", "a one-line change\n")
        commit(self.root, "a later commit that touches no source")
        for unreadable in ("0" * 40 + "\n", None):  # a commit git does not know; no record at all
            with self.subTest(sweep=unreadable):
                if unreadable is None:
                    os.remove(os.path.join(self.root, SWEPT))
                else:
                    write(self.root, SWEPT, unreadable)
                status, out, err = run_check(self.root, self.build, "--jobs", "2")
                self.assertEqual(status, 0, err)  # HEAD's own change holds no source
                self.assertIn("only HEAD's own change", out)
                self.assertFalse(os.path.exists(os.path.join(self.build, "standalone-checked")))
                git(self.root, "checkout", "--", SWEPT)
                status, out, err = run_check(self.root, self.build, "--jobs", "2")
                self.assertEqual(status, 1, out)
                self.assertIn("src/Second.cpp does not compile on its own", err)

    def test_a_pass_on_a_working_tree_that_differs_from_head_records_nothing(self):
        write(self.root, "src/Second.cpp", SECOND_FIXED)
        self.record_sweep(commit(self.root, "every file compiles alone"))
        write(self.root, "src/Second.cpp", SECOND_BROKEN)
        commit(self.root, "a commit that breaks Second.cpp alone")
        write(self.root, "src/Second.cpp", SECOND_FIXED)  # mended in the working tree only
        write(self.root, "README", "not compiled\n")
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("nothing is recorded", out)
        self.assertFalse(os.path.exists(os.path.join(self.build, "standalone-checked")))
        git(self.root, "checkout", "--", "src/Second.cpp")  # HEAD's Second.cpp is still looked at
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 1, out)
        self.assertIn("src/Second.cpp does not compile on its own", err)
        # A change that no compiled source reaches leaves what was compiled HEAD's.
        write(self.root, "src/Second.cpp", SECOND_FIXED)
        commit(self.root, "fixed")
        write(self.root, "README", "changed again\n")
        self.assertEqual(run_check(self.root, self.build, "--jobs", "2")[0], 0)
        with open(os.path.join(self.build, "standalone-checked"), encoding="utf-8") as file:
            self.assertEqual(file.read().strip(), git(self.root, "rev-parse", "HEAD"))

    def test_a_header_found_through_an_include_folder_of_the_build_selects_the_sources_that_include_it(self):
        # A test support header in a folder of its own, included by its bare name.
        write(self.root, "support/Shared.hpp", "#pragma once\ninline int shared() { return 2; }\n")
        write(self.root, "src/Second.cpp", '#include "Shared.hpp"\n' + SECOND_FIXED)
        build = configure(self.root, [os.path.join("..", "support")])
        self.record_sweep(commit(self.root, "a support header"))
        write(self.root, "support/Shared.hpp", "#pragma once\n#include <vector>\ninline int shared() { return 2; }\n")
        status, out, err = run_check(self.root, build, "--jobs", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("compiling 1 of the 2 sources", out)

    def test_without_a_history_to_compare_nothing_is_compiled_on_few_cores_and_the_check_says_so(self):
        shutil.rmtree(os.path.join(self.root, ".git"))
        status, out, err = run_check(self.root, self.build, "--jobs", "2")
        self.assertEqual(status, 0, err)
        self.assertIn("nothing checked", out)


if __name__ == "__main__":
    unittest.main()

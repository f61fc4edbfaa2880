#!/usr/bin/env python3
"""Fails when a source that the build compiles inside a unity batch does not compile on its own.

A unity batch is one translation unit: a file in it sees every header that the files before it
included, so an include it forgets goes unnoticed until the file is compiled alone (by the test
command's file-by-file build, or by a change of batches). This check compiles such files alone,
with the flags of their batch and -fsyntax-only (no output is written).

Which files: by default those that changed since the commit recorded in BUILD/standalone-checked
by the last run that passed, or, without a record, since HEAD's first parent (the last commit, or
all that a merge brought): a changed source, and every source that includes a changed header. Where
git cannot tell (no work tree, a shallow clone without HEAD's parent) nothing is checked and the
check says so: every file alone takes about twenty minutes on two cores. --all checks every file.

Usage: check-standalone.py BUILD [--all] [--jobs N]
Prints each file that fails with the compiler's messages and exits 1 if any does.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

RECORD = "standalone-checked"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c")


def batched_sources(build):
    """Maps each source compiled inside a unity batch to its batch's (arguments, directory)."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        entries = json.load(file)
    sources = {}
    for entry in entries:
        batch = entry["file"]
        if "/Unity/unity_" not in batch.replace(os.sep, "/"):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        with open(batch, encoding="utf-8") as file:
            for included in INCLUDE.findall(file.read()):
                if included.endswith(SOURCE_SUFFIXES):
                    sources[os.path.realpath(included)] = (arguments, entry["directory"], batch)
    return sources


def alone(arguments, batch, source):
    """The batch's command for `source` alone, checking only (nothing written)."""
    command = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-MD", "-MMD", "-c"):
            continue
        command.append(source if os.path.realpath(argument) == os.path.realpath(batch) else argument)
    return command + ["-fsyntax-only"]


def git(root, *arguments):
    result = subprocess.run(["git", "-C", root, *arguments], capture_output=True, text=True)
    return result.stdout.splitlines() if result.returncode == 0 else None


def changed_files(root, build):
    """Absolute paths changed since the recorded commit (or HEAD's first parent), or None when
    git cannot tell."""
    since = None
    try:
        with open(os.path.join(build, RECORD), encoding="utf-8") as file:
            since = file.read().strip() or None
    except OSError:
        pass
    if since is None or git(root, "cat-file", "-e", since + "^{commit}") is None:
        since = "HEAD^1"
    top = git(root, "rev-parse", "--show-toplevel")
    changed = git(root, "diff", "--name-only", since)
    untracked = git(root, "ls-files", "--others", "--exclude-standard", "--full-name")
    if not top or changed is None or untracked is None:
        return None
    return {os.path.realpath(os.path.join(top[0], path)) for path in changed + untracked}


def affected(sources, changed, root):
    """The sources that changed, or that include a changed header (by its path from the root or
    from the source's own folder)."""
    chosen = []
    for source in sources:
        if source in changed:
            chosen.append(source)
            continue
        try:
            with open(source, encoding="utf-8", errors="replace") as file:
                includes = INCLUDE.findall(file.read())
        except OSError:
            continue
        here = os.path.dirname(source)
        if any(os.path.realpath(os.path.join(base, included)) in changed
               for included in includes for base in (root, here)):
            chosen.append(source)
    return sorted(chosen)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--all", action="store_true", help="check every file compiled in a batch")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        help="the project root (the source folder of the build)")
    options = parser.parse_args()
    root = os.path.realpath(options.root)
    sources = batched_sources(options.build)
    changed = None if options.all else changed_files(root, options.build)
    if changed is None and not options.all:
        print("check-standalone: git cannot tell which files changed here; nothing checked (--all checks every file)")
        return 0
    chosen = sorted(sources) if changed is None else affected(sources, changed, root)
    print(f"check-standalone: compiling {len(chosen)} of the {len(sources)} sources in unity batches on their own",
          flush=True)

    def check(source):
        arguments, directory, batch = sources[source]
        result = subprocess.run(alone(arguments, batch, source), cwd=directory, capture_output=True, text=True)
        return source, result.returncode, result.stdout + result.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for source, status, output in pool.map(check, chosen):
            if status != 0:
                failed += 1
                print(f"check-standalone: {os.path.relpath(source, root)} does not compile on its own:\n{output}",
                      file=sys.stderr)
    if failed:
        print(f"check-standalone: {failed} sources do not compile on their own; include what they use",
              file=sys.stderr)
        return 1
    head = git(root, "rev-parse", "HEAD")
    if head:
        with open(os.path.join(options.build, RECORD), "w", encoding="utf-8") as file:
            file.write(head[0] + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

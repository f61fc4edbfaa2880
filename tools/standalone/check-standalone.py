#!/usr/bin/env python3
"""Fails when a source that the build compiles inside a unity batch does not compile on its own.

A unity batch is one translation unit: a file in it sees every header that the files before it
included, so an include it forgets goes unnoticed until the file is compiled alone (by the test
command's file-by-file build, or by a change of batches). This check compiles such files alone,
with the flags of their batch and -fsyntax-only (no output is written).

Which files: those that changed since a base, and every source that includes a changed header,
directly or through other headers, found as the compiler finds them: from the including file's own
folder and from the include folders of the source's batch. The base is the commit of the last
sweep of every file, kept in the repository (tools/standalone/swept-commit, which --all rewrites
when it passes: commit it), or the commit recorded in BUILD/standalone-checked by the last run that
passed here when that one comes after it. So a fresh clone checks everything new since the last
sweep, not only its last commit. Without a base that git can read (no record, a shallow clone
without the recorded commit) every file is checked when --jobs is at least SWEEP_JOBS, and
otherwise only HEAD's own change (the last commit, or all that a merge brought), which the check
says; where git cannot tell at all, nothing is checked and the check says so. A passing run records
HEAD only when it checked everything since a recorded commit (or every file): a run that checked
only HEAD's own change vouches for nothing before it, so a later run still looks at what it
skipped. It records nothing either when what it compiled is not HEAD's: a source that differs from
HEAD in the working tree (staged or not, or not in git at all), or includes a file that does. Every file alone takes about 40 minutes of processor time (569 files): some twenty
minutes on two cores, five on eight.

Usage: check-standalone.py BUILD [--all] [--jobs N]
Prints each file that fails with the compiler's messages and exits 1 if any does.
"""

import argparse
import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys

RECORD = "standalone-checked"
SWEPT = os.path.join("tools", "standalone", "swept-commit")
# From this many jobs on, a run without a base compiles every file alone (see the docstring).
SWEEP_JOBS = 8
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c")


def batched_sources(build):
    """Maps each source compiled inside a unity batch to its batch's (arguments, directory, batch)."""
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


def include_folders(arguments, directory, root):
    """The folders under `root` in which the compile command `arguments` (run in `directory`) looks
    for included files: -I, -iquote, -isystem and -idirafter, joined to their folder or not."""
    options = ("-I", "-iquote", "-isystem", "-idirafter")
    folders = []
    arguments = list(arguments)
    for at, argument in enumerate(arguments):
        folder = None
        if argument in options:
            folder = arguments[at + 1] if at + 1 < len(arguments) else None
        else:
            folder = next((argument[len(option):] for option in options
                           if argument.startswith(option) and len(argument) > len(option)), None)
        if folder is None:
            continue
        folder = os.path.realpath(os.path.join(directory, folder))
        if (folder == root or folder.startswith(root + os.sep)) and folder not in folders:
            folders.append(folder)
    return tuple(folders)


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


def recorded_commit(path, root):
    """The commit named in the file at `path`, when git knows it here."""
    try:
        with open(path, encoding="utf-8") as file:
            commit = file.read().strip()
    except OSError:
        return None
    if not commit or git(root, "cat-file", "-e", commit + "^{commit}") is None:
        return None
    return commit


def is_ancestor(root, older, newer):
    return subprocess.run(["git", "-C", root, "merge-base", "--is-ancestor", older, newer],
                          capture_output=True).returncode == 0


def base_commit(root, build):
    """The commit to compare with: this build's last passing run when it comes after the
    repository's last sweep, else that sweep; None when neither can be read."""
    swept = recorded_commit(os.path.join(root, SWEPT), root)
    checked = recorded_commit(os.path.join(build, RECORD), root)
    if checked and (swept is None or is_ancestor(root, swept, checked)):
        return checked
    return swept


def changed_files(root, since):
    """Absolute paths changed since the commit `since` (committed, staged, unstaged or untracked),
    or None when git cannot tell."""
    top = git(root, "rev-parse", "--show-toplevel")
    changed = git(root, "diff", "--name-only", since)
    untracked = git(root, "ls-files", "--others", "--exclude-standard", "--full-name")
    if not top or changed is None or untracked is None:
        return None
    return {os.path.realpath(os.path.join(top[0], path)) for path in changed + untracked}


def quoted_includes(path):
    """The names that `path` includes with quotes."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return INCLUDE.findall(file.read())
    except OSError:
        return []


def existing_file(base, name):
    """The real path of `name` in the folder `base`, when such a file exists."""
    candidate = os.path.realpath(os.path.join(base, name))
    return candidate if os.path.isfile(candidate) else None


def includes_of(path, folders, root, names=None, find=existing_file):
    """The files that exist among those `path` includes with quotes, looked for in its own folder,
    in `folders` (the include folders of the command that compiles it) and from the root: every
    one found, so that a header is never missed for a file of the same name found first."""
    found = set()
    for name in names if names is not None else quoted_includes(path):
        for base in (os.path.dirname(path), *folders, root):
            candidate = find(base, name)
            if candidate:
                found.add(candidate)
    return found


def affected(sources, changed, root, folders_of=None):
    """The sources that changed, or that include a changed header directly or through other
    headers. `folders_of` maps a source to the include folders of its compile command (none by
    default); a header reached from a source is looked for in that source's folders."""
    folders_of = folders_of or {}
    names = {}  # the quoted includes of each file, read once
    find = functools.lru_cache(maxsize=None)(existing_file)  # each folder and name looked up once
    chosen = set()
    by_folders = {}
    for source in sources:
        by_folders.setdefault(tuple(folders_of.get(source, ())), []).append(source)
    for folders, group in by_folders.items():
        reached = set(changed)
        includes = {}
        pending = list(group)
        while pending:  # the include graph of these sources and every header they reach
            path = pending.pop()
            if path in includes:
                continue
            if path not in names:
                names[path] = quoted_includes(path)
            includes[path] = includes_of(path, folders, root, names[path], find)
            pending.extend(includes[path] - includes.keys())
        grew = True
        while grew:  # headers that include a changed header count as changed
            grew = False
            for path, included in includes.items():
                if path not in reached and not included.isdisjoint(reached):
                    reached.add(path)
                    grew = True
        chosen.update(source for source in group if source in reached)
    return sorted(chosen)


def chosen_sources(sources, root, build, jobs):
    """The sources to compile alone, a note on how they were chosen, and whether they are all
    that could have broken since a recorded commit (so that a pass may record HEAD); the sources
    are None when git cannot tell which changed."""
    folders_of = {source: include_folders(arguments, directory, root)
                  for source, (arguments, directory, _) in sources.items()}
    since = base_commit(root, build)
    if since:
        changed = changed_files(root, since)
        if changed is None:
            return None, None, False
        return affected(sources, changed, root, folders_of), f"changed since {since[:12]}", True
    if jobs >= SWEEP_JOBS:
        return sorted(sources), f"no record of a sweep that git can read here; all of them on {jobs} jobs", True
    changed = changed_files(root, "HEAD^1")
    if changed is None:
        return None, None, False
    return (affected(sources, changed, root, folders_of),
            "no record of a sweep that git can read here: only HEAD's own change, so nothing is recorded "
            "(--all checks every file)", False)


def compiled_as_at_head(sources, root):
    """Whether every source compiled alone is as HEAD has it, with all that it includes: only
    then does a pass vouch for HEAD."""
    changed = changed_files(root, "HEAD")
    if changed is None:
        return False
    folders_of = {source: include_folders(arguments, directory, root)
                  for source, (arguments, directory, _) in sources.items()}
    return not affected(sources, changed, root, folders_of)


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
    if options.all:
        chosen, how, complete = sorted(sources), "--all", True
    else:
        chosen, how, complete = chosen_sources(sources, root, options.build, options.jobs)
    if chosen is None:
        print("check-standalone: git cannot tell which files changed here; nothing checked (--all checks every file)")
        return 0
    print(f"check-standalone: compiling {len(chosen)} of the {len(sources)} sources in unity batches on their own "
          f"({how})", flush=True)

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
    head = git(root, "rev-parse", "HEAD") if complete else None
    if head and not compiled_as_at_head(sources, root):
        print("check-standalone: the working tree differs from HEAD in what was compiled, so nothing is recorded",
              flush=True)
        head = None
    if head:
        records = [os.path.join(options.build, RECORD)]
        if options.all:
            records.append(os.path.join(root, SWEPT))
            print(f"check-standalone: every file compiles on its own at {head[0][:12]}; {SWEPT} names it now "
                  "(commit it)", flush=True)
        for record in records:
            os.makedirs(os.path.dirname(record), exist_ok=True)
            with open(record, "w", encoding="utf-8") as file:
                file.write(head[0] + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

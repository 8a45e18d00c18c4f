#!/usr/bin/env python3
"""The layer rules of the build, checked over the modules CMake recorded.

    check_layers.py SOURCE_ROOT RECORDS_FILE

RECORDS_FILE holds one line per module or test program, written at configure
time by orvane_module and orvane_test:

    kind|name|folder|source,source,...|lib,lib,...

The rules:
  1. A file of a module (its sources and the headers it owns) includes
     "area/module/..." headers only of itself or of the modules it depends on,
     directly or through them (its LIBS, followed transitively).
  2. The libraries form no cycle.
  3. Layers point down only: core/base, then platform/, then the rest of core/,
     then agent/, then app/ and engine/ (neither uses the other), then tools/
     and tests/.
A header is owned by the module that compiles its implementation (x.h: x.cpp
or x_SYSTEM.cpp anywhere under the header's folder), else by every module of
its folder. Headers of folders no module was recorded for are not checked.
  4. No tracked symbolic link points outside the source tree: in a fresh
     clone it would dangle (checked where the tree is a git work tree).
Prints every violation and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

AREAS = ("platform", "core", "app", "engine", "agent", "tools", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(folder):
    if folder == "core/base" or folder.startswith("core/base/"):
        return 0, "core/base"
    top = folder.split("/")[0]
    return {"platform": (1, "platform"), "core": (2, "core"), "agent": (3, "agent"), "app": (4, "app"),
            "engine": (4, "engine"), "tools": (5, "tools"), "tests": (5, "tests")}.get(top, (6, top))


def read_records(path):
    records = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            kind, name, folder, sources, libs = (line.split("|") + [""] * 5)[:5]
            records[name] = {
                "kind": kind,
                "folder": folder,
                "sources": [s for s in sources.split(",") if s and not s.startswith("..")],
                "libs": [l for l in libs.split(",") if l],
            }
    return records


def closure(records, name):
    seen, stack = set(), list(records[name]["libs"])
    while stack:
        lib = stack.pop()
        if lib in seen:
            continue
        seen.add(lib)
        if lib in records:
            stack.extend(records[lib]["libs"])
    return seen


def find_cycle(records):
    modules = {n for n, r in records.items() if r["kind"] == "module"}
    state = {}

    def visit(n, path):
        state[n] = 1
        for lib in records[n]["libs"]:
            if lib not in modules:
                continue
            if state.get(lib) == 1:
                return path + [n, lib]
            if lib not in state:
                found = visit(lib, path + [n])
                if found:
                    return found
        state[n] = 2
        return None

    for n in sorted(modules):
        if n not in state:
            found = visit(n, [])
            if found:
                return found[found.index(found[-1]):]
    return None


def owners_of(header, records, by_folder):
    folder = os.path.dirname(header)
    stem = os.path.splitext(os.path.basename(header))[0]
    implementing = set()
    for name in by_folder.get(folder, ()):
        for source in records[name]["sources"]:
            base = os.path.splitext(os.path.basename(source))[0]
            if source.startswith(folder + "/") and (base == stem or base.startswith(stem + "_")):
                implementing.add(name)
    if implementing:
        return implementing
    return set(by_folder.get(folder, ()))


def outward_links(root):
    """Tracked symbolic links whose target lies outside the source tree."""
    try:
        listing = subprocess.run(["git", "-C", root, "ls-files", "-s", "-z"], capture_output=True,
                                 check=True).stdout.decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return []
    top = os.path.realpath(root)
    found = []
    for entry in listing.split("\0"):
        meta, _, rel = entry.partition("\t")
        if not meta.startswith("120000 "):
            continue
        if not os.path.islink(os.path.join(root, rel)):
            continue  # a checkout without links holds the target as text
        target = os.readlink(os.path.join(root, rel))
        resolved = os.path.normpath(os.path.join(top, os.path.dirname(rel), target))
        if os.path.isabs(target) or os.path.commonpath([top, resolved]) != top:
            found.append(f"{rel} -> {target}")
    return found


def main():
    root, records_file = sys.argv[1], sys.argv[2]
    records = read_records(records_file)
    by_folder = {}
    for name, r in records.items():
        if r["kind"] == "module":
            by_folder.setdefault(r["folder"], []).append(name)
    problems = []

    cycle = find_cycle(records)
    if cycle:
        problems.append("the libraries form a cycle: " + " -> ".join(cycle))

    for name, r in sorted(records.items()):
        if r["kind"] != "module":
            continue
        rank, area = layer(r["folder"])
        for lib in r["libs"]:
            if lib in records and records[lib]["kind"] == "module":
                lib_rank, lib_area = layer(records[lib]["folder"])
                if lib_rank > rank or (lib_rank == rank and lib_area != area):
                    problems.append(f"{name} ({r['folder']}) depends on {lib} ({records[lib]['folder']}): "
                                    f"{area} may not use {lib_area}")

    for name, r in sorted(records.items()):
        allowed = closure(records, name) | {name}
        files = list(r["sources"])
        if r["kind"] == "module" and os.path.isdir(os.path.join(root, r["folder"])):
            for entry in sorted(os.listdir(os.path.join(root, r["folder"]))):
                header = r["folder"] + "/" + entry
                if entry.endswith(".h") and name in owners_of(header, records, by_folder):
                    files.append(header)
        for rel in files:
            path = os.path.join(root, rel)
            if not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                if header.split("/")[0] not in AREAS:
                    continue
                if r["kind"] == "test" and header.startswith(("tests/", "tools/")):
                    continue  # test support and stand-ins are tests' own
                owners = owners_of(header, records, by_folder)
                if not owners or owners & allowed:
                    continue
                problems.append(f"{rel} ({name}) includes \"{header}\" of {', '.join(sorted(owners))}, "
                                f"which {name} does not depend on")

    for link in outward_links(root):
        problems.append(f"the tracked link {link} points outside the source tree; a fresh clone has it dangling")

    for p in problems:
        print("layers: " + p)
    if problems:
        return 1
    print(f"layers: {sum(1 for r in records.values() if r['kind'] == 'module')} modules and "
          f"{sum(1 for r in records.values() if r['kind'] == 'test')} test programs keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())

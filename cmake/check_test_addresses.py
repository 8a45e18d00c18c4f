#!/usr/bin/env python3
"""Tests and test tools may name only addresses no test machine can reach:
loopback (127.0.0.0/8), 0.0.0.0 and the documentation networks 192.0.2.0/24,
198.51.100.0/24 and 203.0.113.0/24. Prints every other IPv4 address found in
them and fails."""
import os
import re
import sys

ADDRESS = re.compile(r"(?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![\d]|\.\d)")
VERSION = re.compile(r"version\W*$", re.I)
ALLOWED = ("127.", "0.0.0.0", "192.0.2.", "198.51.100.", "203.0.113.")
SKIP_DIRS = {".git", ".deps", "build", "node_modules", "test-artifacts"}
TEST_FILE = re.compile(r"(_test\.(cpp|h|sh)|_bench\.cpp|\.test\.js|Test\.java|Tests\.java)$")
TEST_TREES = ("tests", "tools")


def is_test_file(rel):
    return rel.split(os.sep, 1)[0] in TEST_TREES or TEST_FILE.search(rel) is not None


def main(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if not is_test_file(rel):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    lines = f.readlines()
            except (UnicodeDecodeError, OSError):
                continue
            for number, line in enumerate(lines, 1):
                # Addresses written inside regular expressions count too.
                text = line.replace("\\.", ".")
                for m in ADDRESS.finditer(text):
                    # A four-part version number ("version=\"6.0.0.0\"") is no address.
                    if VERSION.search(text[max(0, m.start() - 12):m.start()]):
                        continue
                    if all(int(part) <= 255 for part in m.groups()) and not m.group(0).startswith(ALLOWED):
                        found.append(f"{rel}:{number}: {m.group(0)}")
    for entry in found:
        print(entry)
    if found:
        print(f"{len(found)} address(es) a test machine could reach; use 127.0.0.1 or 192.0.2.x, 198.51.100.x, 203.0.113.x")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

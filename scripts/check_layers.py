#!/usr/bin/env python3
"""Refuses an #include of one src/ module by another that docs/architecture.md does not allow.

The table lists the modules bottom up: a row may allow only modules of the rows above it.

Usage: check_layers.py [--table docs/architecture.md] [--src src]
Exit 0 when every include is allowed, 1 (listing each offending line) when not, 2 on a bad table.
"""
import argparse
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*([a-z_]+)\s*\|\s*([a-z_ ]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def read_table(path):
    allowed = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        m = ROW.match(line)
        if m and m.group(1) != "module":
            allowed[m.group(1)] = set(m.group(2).split())
    return allowed


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", type=pathlib.Path, default=here / "docs" / "architecture.md")
    parser.add_argument("--src", type=pathlib.Path, default=here / "src")
    args = parser.parse_args()

    allowed = read_table(args.table)
    if not allowed:
        print(f"{args.table}: no module table found", file=sys.stderr)
        return 2
    problems = []
    below = set()
    for module, targets in allowed.items():
        for target in sorted(targets - below):
            problems.append(f"{args.table.name}: {module} may include {target}, which is not below it in the table")
        below.add(module)
    for folder in sorted(p for p in args.src.iterdir() if p.is_dir()):
        module = folder.name
        if module not in allowed:
            problems.append(f"{folder}: module {module} is not in the table of {args.table.name}")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if not (args.src / target).is_dir() or target == module or target in allowed[module]:
                    continue
                rel = path.relative_to(args.src.parent)
                problems.append(f"{rel}:{number}: {module} may not include {target} ({line.strip()})")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

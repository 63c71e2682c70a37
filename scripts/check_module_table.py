#!/usr/bin/env python3
"""Refuses a README whose table "Where the code lives" does not name exactly the modules under src/.

A row names a module as "| src/<module> | ... |". Every folder of src/ needs its row, and no row may name a
folder that is gone.

Usage: check_module_table.py [--readme README.md] [--src src]
Exit 0 when the table and src/ agree, 1 (listing each difference) when not, 2 when the README has no such rows.
"""
import argparse
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*src/([a-z_]+)\s*\|")


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", type=pathlib.Path, default=here / "README.md")
    parser.add_argument("--src", type=pathlib.Path, default=here / "src")
    args = parser.parse_args()

    listed = []
    for line in args.readme.read_text(encoding="utf-8").splitlines():
        m = ROW.match(line)
        if m:
            listed.append(m.group(1))
    if not listed:
        print(f"{args.readme}: no module rows (| src/<module> | ... |) found", file=sys.stderr)
        return 2
    present = {p.name for p in args.src.iterdir() if p.is_dir()}

    problems = [f"{args.readme.name}: src/{m} has no row in the module table" for m in sorted(present - set(listed))]
    problems += [f"{args.readme.name}: the module table names src/{m}, which does not exist"
                 for m in sorted(set(listed) - present)]
    problems += [f"{args.readme.name}: the module table names src/{m} twice"
                 for m in sorted({m for m in listed if listed.count(m) > 1})]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Refuses a page of docs/ that cites a file or a name the tree no longer has.

Checked in each docs/*.md:
- every path that starts at the repository root (src/, web/, tests/, tools/, scripts/, bench/, cmake/, docs/)
  must exist;
- every `module::name` in backquotes whose first part is a module of src/ must have its last part as a word
  in that module's sources ("`store::Store::upsert_segment`" looks for upsert_segment in src/store).

Usage: check_doc_names.py [--root .]
Exit 0 when everything cited exists, 1 (listing each stale citation) when not.
"""
import argparse
import pathlib
import re
import sys

PATH = re.compile(r"(?<![\w./-])((?:src|web|tests|tools|scripts|bench|cmake|docs)/[\w./-]*[\w])")
NAME = re.compile(r"`([a-z_]+(?:::[A-Za-z_][\w]*)+)(?:\(\))?`")


def module_words(folder, cache):
    if folder not in cache:
        words = set()
        for path in folder.rglob("*"):
            if path.is_file() and path.suffix in (".h", ".cpp"):
                words.update(re.findall(r"\w+", path.read_text(encoding="utf-8", errors="replace")))
        cache[folder] = words
    return cache[folder]


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, default=here)
    args = parser.parse_args()

    src = args.root / "src"
    cache = {}
    problems = []
    for page in sorted((args.root / "docs").glob("*.md")):
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{page.relative_to(args.root)}:{number}"
            for path in PATH.findall(line):
                if not (args.root / path.rstrip(".")).exists():
                    problems.append(f"{where}: {path} does not exist")
            for name in NAME.findall(line):
                parts = name.split("::")
                folder = src / parts[0]
                if folder.is_dir() and parts[-1] not in module_words(folder, cache):
                    problems.append(f"{where}: {name}: no {parts[-1]} in src/{parts[0]}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

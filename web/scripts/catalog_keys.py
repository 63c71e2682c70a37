#!/usr/bin/env python3
"""Catalog key list and checker.

The key list lives in catalog_groups.txt next to this script: one line per key
group giving its prefix, its key count and the remainders of its keys, where
"pre.{a, b}" stands for "pre.a" and "pre.b"; a "plural:" line per catalog names
the keys whose entries are plural maps ("one"/"other" in English).

Usage:
  catalog_keys.py keys [desktop|web]       print the keys, one a line, and the count
  catalog_keys.py check FILE... [desktop|web]
                                           check catalogs: exact key set, byte
                                           order, plural entries with the forms
                                           of the file's language (its name,
                                           "pt-BR.json"), placeholders
"""
import functools
import json
import re
import sys
from pathlib import Path

GROUPS_FILE = Path(__file__).with_name("catalog_groups.txt")

KEY_RE = re.compile(r"^(common|desktop|web)(\.[a-z0-9_]+){1,4}$")
PLACEHOLDER_RE = re.compile(r"\{([^{}]*)\}")
NAME_RE = re.compile(r"^[a-z0-9_]+$")

LANGUAGES = [
    "en", "de", "fr", "es", "it", "nl", "pt", "pt-BR", "tr", "ja", "ko", "pl", "cs",
    "sk", "hu", "ro", "hr", "sv", "da", "nb", "fi", "ru", "uk", "el", "vi",
]


def plural_forms(language):
    """The plural forms a catalog entry carries in `language` (as web/src/i18n/languages.ts)."""
    if language in ("cs", "pl", "ru", "sk", "uk"):
        return {"one", "few", "many", "other"}
    if language in ("hr", "ro"):
        return {"one", "few", "other"}
    return {"one", "other"}


def split_top(text, sep):
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def expand(prefix, body):
    keys = []
    for seg in split_top(body, ";"):
        if "{" in seg:
            head, rest = seg.split("{", 1)
            assert rest.endswith("}"), seg
            for leaf in rest[:-1].split(","):
                keys.append(f"{prefix}.{head}{leaf.strip()}")
        else:
            for leaf in seg.split(","):
                keys.append(f"{prefix}.{leaf.strip()}")
    return keys


@functools.lru_cache(maxsize=None)
def load(which):
    """Return (keys, plural_keys) of the 'desktop' or 'web' catalog."""
    section, keys, plurals = None, [], set()
    line_re = re.compile(r"^- `([a-z0-9_.]+)` \((\d+)[^)]*\): (.*)$")
    for raw in GROUPS_FILE.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        if line.startswith("plural:") and section == which:
            plurals.update(k.strip() for k in line[len("plural:"):].split(",") if k.strip())
            continue
        m = line_re.match(line)
        if not m or section != which:
            continue
        prefix, count, body = m.group(1), int(m.group(2)), m.group(3)
        group = expand(prefix, body)
        if len(group) != count:
            raise SystemExit(f"group {prefix}: {len(group)} keys, expected {count}")
        keys.extend(group)
    if len(set(keys)) != len(keys):
        dups = sorted({k for k in keys if keys.count(k) > 1})
        raise SystemExit(f"duplicate keys: {dups}")
    bad = [k for k in keys if not KEY_RE.match(k)]
    if bad:
        raise SystemExit(f"malformed keys: {bad}")
    missing = plurals - set(keys)
    if missing:
        raise SystemExit(f"plural keys not in the list: {sorted(missing)}")
    return sorted(keys, key=lambda k: k.encode()), plurals


def placeholders(text):
    return PLACEHOLDER_RE.findall(text)


def check(path, which):
    keys, plurals = load(which)
    errors = []
    language = Path(path).stem
    if language not in LANGUAGES:
        print(f"{path}: the file name is not one of the {len(LANGUAGES)} languages")
        return 1
    forms_needed = plural_forms(language)
    raw = Path(path).read_text(encoding="utf-8")
    pairs = json.loads(raw, object_pairs_hook=list)
    names = [k for k, _ in pairs]
    if len(set(names)) != len(names):
        errors.append("duplicate keys in file")
    if names != sorted(names, key=lambda k: k.encode()):
        errors.append("keys are not in ascending byte order")
    have, want = set(names), set(keys)
    for k in sorted(want - have):
        errors.append(f"missing: {k}")
    for k in sorted(have - want):
        errors.append(f"unexpected: {k}")
    for k, v in pairs:
        if k in plurals:
            if not (isinstance(v, list) and len(v) == len(forms_needed) and {c for c, _ in v} == forms_needed):
                wanted = ", ".join(f for f in ("one", "few", "many", "other") if f in forms_needed)
                errors.append(f"{k}: plural entry needs exactly {wanted}")
                continue
            forms = dict(v)
            if any(not isinstance(t, str) or not t.strip() for t in forms.values()):
                errors.append(f"{k}: empty plural form")
            texts = list(forms.values())
        else:
            if not isinstance(v, str) or not v.strip():
                errors.append(f"{k}: needs a non-empty text")
                continue
            texts = [v]
        for t in texts:
            if t != t.strip():
                errors.append(f"{k}: leading/trailing space")
            for name in placeholders(t):
                if not NAME_RE.match(name):
                    errors.append(f"{k}: bad placeholder {{{name}}}")
            if t.count("{") != t.count("}"):
                errors.append(f"{k}: unbalanced braces")
    for e in errors:
        print(f"{path}: {e}")
    print(f"{path}: {len(names)} keys, {len(errors)} problems")
    return 1 if errors else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "keys":
        which = argv[2] if len(argv) > 2 else "web"
        keys, plurals = load(which)
        for k in keys:
            print(k + ("  [plural]" if k in plurals else ""))
        print(f"{len(keys)} keys, {len(plurals)} plural", file=sys.stderr)
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        files = argv[2:]
        which = "web"
        if files[-1] in ("desktop", "web"):
            which = files.pop()
        return max([check(f, which) for f in files], default=2)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Check the desktop message catalogs in web/catalog/desktop/.

English (en.json) is the reference: every other locale file must hold exactly
its keys, in ascending byte order, with the same placeholders per key, and
plural entries with the categories its language needs.

Usage: check_desktop_catalog.py [catalog_dir]
Exit status 0 when every present file passes, 1 otherwise.
"""

import json
import re
import sys
from pathlib import Path

LOCALES = [
    "en", "de", "fr", "es", "it", "nl", "pt", "pt-BR", "tr", "ja", "ko", "pl",
    "cs", "sk", "hu", "ro", "hr", "sv", "da", "nb", "fi", "ru", "uk", "el", "vi",
]
PLURAL_KEYS = {
    "desktop.notices.recovered",
    "desktop.search.results_count",
    "desktop.templates.preview.sections_count",
}
PLURAL_FORMS = {
    "cs": {"one", "few", "many", "other"},
    "pl": {"one", "few", "many", "other"},
    "ru": {"one", "few", "many", "other"},
    "sk": {"one", "few", "many", "other"},
    "uk": {"one", "few", "many", "other"},
    "hr": {"one", "few", "other"},
    "ro": {"one", "few", "other"},
}
DEFAULT_FORMS = {"one", "other"}
EXPECTED_KEY_COUNT = 442

KEY_RE = re.compile(r"^(desktop|common)(\.[a-z0-9]+(_[a-z0-9]+)*){1,4}$")
PLACEHOLDER_RE = re.compile(r"\{([a-z0-9_]+)\}")


def placeholders(value):
    """Sorted placeholder names of a text or of all forms of a plural entry."""
    texts = value.values() if isinstance(value, dict) else [value]
    names = set()
    for text in texts:
        names.update(PLACEHOLDER_RE.findall(text))
    return sorted(names)


class _Pairs(list):
    """The members of one JSON object, in file order."""


def canonical(pairs):
    """The file text this tool expects: 2-space indent, UTF-8 without escapes."""
    def plain(value):
        return {k: plain(v) for k, v in value} if isinstance(value, _Pairs) else value
    return json.dumps(plain(pairs), ensure_ascii=False, indent=2) + "\n"


def load(path, errors):
    try:
        raw = path.read_bytes()
        text = raw.decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        errors.append(f"{path.name}: cannot read as UTF-8: {exc}")
        return None
    try:
        pairs = json.loads(text, object_pairs_hook=_Pairs)
    except json.JSONDecodeError as exc:
        errors.append(f"{path.name}: invalid JSON: {exc}")
        return None
    if not isinstance(pairs, _Pairs):
        errors.append(f"{path.name}: top level is not a JSON object")
        return None
    if text != canonical(pairs):
        errors.append(f"{path.name}: not in the house format (2-space indent, UTF-8 without \\u escapes, "
                      "one trailing newline)")
    keys = [k for k, _ in pairs]
    seen = set()
    for k in keys:
        if k in seen:
            errors.append(f"{path.name}: duplicate key {k}")
        seen.add(k)
    for prev, cur in zip(keys, keys[1:]):
        if prev.encode("utf-8") >= cur.encode("utf-8"):
            errors.append(f"{path.name}: keys not in ascending byte order at {prev!r} -> {cur!r}")
            break
    catalog = {}
    for k, v in pairs:
        if isinstance(v, _Pairs):  # a nested object (plural entry)
            v = dict(v)
        catalog[k] = v
    return catalog


def check_entries(locale, name, catalog, reference, errors):
    forms_needed = PLURAL_FORMS.get(locale, DEFAULT_FORMS)
    for key, value in catalog.items():
        if not KEY_RE.match(key):
            errors.append(f"{name}: malformed key {key!r}")
        if key in PLURAL_KEYS:
            if not isinstance(value, dict):
                errors.append(f"{name}: {key} must be a plural object")
                continue
            if set(value) != forms_needed:
                errors.append(
                    f"{name}: {key} has forms {sorted(value)}, expected {sorted(forms_needed)}")
            for form, text in value.items():
                if not isinstance(text, str) or not text.strip():
                    errors.append(f"{name}: {key}.{form} must be a non-empty text")
        else:
            if not isinstance(value, str) or not value.strip():
                errors.append(f"{name}: {key} must be a non-empty text")
                continue
        if reference is not None and key in reference:
            want = placeholders(reference[key])
            got = placeholders(value) if isinstance(value, (str, dict)) else []
            if got != want:
                errors.append(f"{name}: {key} has placeholders {got}, English has {want}")
        if isinstance(value, dict) and key in PLURAL_KEYS:
            for form, text in value.items():
                if isinstance(text, str) and "{count}" not in text and form != "one":
                    errors.append(f"{name}: {key}.{form} lacks {{count}}")


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "catalog" / "desktop"
    errors = []
    en_path = root / "en.json"
    if not en_path.is_file():
        print(f"error: {en_path} is missing", file=sys.stderr)
        return 1
    reference = load(en_path, errors)
    if reference is not None:
        if len(reference) != EXPECTED_KEY_COUNT:
            errors.append(f"en.json: {len(reference)} keys, expected {EXPECTED_KEY_COUNT}")
        check_entries("en", "en.json", reference, None, errors)

    unknown = sorted(p.name for p in root.glob("*.json") if p.stem not in LOCALES)
    for name in unknown:
        errors.append(f"{name}: not one of the {len(LOCALES)} locales")

    present = []
    for locale in LOCALES:
        path = root / f"{locale}.json"
        if not path.is_file():
            continue
        present.append(locale)
        if locale == "en":
            continue
        catalog = load(path, errors)
        if catalog is None or reference is None:
            continue
        missing = sorted(set(reference) - set(catalog))
        extra = sorted(set(catalog) - set(reference))
        if missing:
            errors.append(f"{path.name}: {len(missing)} keys missing, e.g. {missing[:5]}")
        if extra:
            errors.append(f"{path.name}: {len(extra)} keys not in English, e.g. {extra[:5]}")
        check_entries(locale, path.name, catalog, reference, errors)

    absent = [l for l in LOCALES if l not in present]
    print(f"desktop catalogs present ({len(present)}/{len(LOCALES)}): {', '.join(present)}")
    if absent:
        print(f"absent: {', '.join(absent)}")
    if errors:
        for e in errors:
            print(f"error: {e}", file=sys.stderr)
        print(f"{len(errors)} problem(s) found", file=sys.stderr)
        return 1
    print("all present desktop catalogs are consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Cuts the Bootstrap Icons font down to the icons the page can show.

The page uses a few dozen of the font's two thousand glyphs, yet the whole font was its largest
download. This tool reads every `bi-NAME` class named in the page's own sources (template,
scripts, stylesheet, documents), looks each name up in the icon set's name-to-code-point map
(or in a `.bi-NAME::before { content: "\\fXXX" }` rule of the page's own stylesheet), and writes

  - a WOFF2 font holding only those glyphs, and
  - a stylesheet that declares it for the same family as the icon stylesheet, limited by
    `unicode-range` to those code points, so that browsers take these glyphs from the small
    font and would fetch the full one only for a glyph it lacks.

An unknown icon name, or a class name assembled at run time (`'bi-' + x`), fails the build:
the list of glyphs is always complete for what the sources can show.

Usage: icon_subset.py --font FONT --map bootstrap-icons.json --out-font OUT.woff2
                      --out-css OUT.css --font-url URL SOURCE...
"""

import argparse
import hashlib
import json
import os
import re
import sys

# A class name: "bi-" then lower-case words joined by "-", not part of a longer word.
ICON_CLASS = re.compile(r"(?<![\w-])bi-([a-z0-9]+(?:-[a-z0-9]+)*)(?![\w-])")
# "bi-" directly before a quote, "+" or "${": the rest of the name is computed, so the build
# could not know the glyph. Name each icon in full instead.
BUILT_NAME = re.compile(r"(?<![\w-])bi-(?=['\"`+]|\$\{)")
# The page's own stylesheet may give an icon class a glyph of its own choosing.
LOCAL_RULE = re.compile(
    r"\.bi-([a-z0-9]+(?:-[a-z0-9]+)*)::?before\s*\{[^}]*?content\s*:\s*[\"']\\([0-9a-fA-F]{1,6})[\"']")
# Any icon glyph the stylesheet writes directly (Private Use Area escapes).
PUA_CONTENT = re.compile(r"content\s*:\s*[\"']\\([eEfF][0-9a-fA-F]{3})[\"']")


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def collect(sources, known):
    """Returns ({code point: first use}, [errors]) over all sources."""
    local = {}
    for path in sources:
        if path.endswith(".css"):
            with open(path, encoding="utf-8") as f:
                for m in LOCAL_RULE.finditer(f.read()):
                    local[m.group(1)] = int(m.group(2), 16)
    used, errors = {}, []
    for path in sources:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        name = os.path.basename(path)
        for m in BUILT_NAME.finditer(text):
            errors.append(f"{path}:{line_of(text, m.start())}: icon class built at run time; "
                          "write the whole class name (bi-NAME) so the icon font keeps its glyph")
        for m in ICON_CLASS.finditer(text):
            icon = m.group(1)
            cp = local.get(icon, known.get(icon))
            if cp is None:
                errors.append(f"{path}:{line_of(text, m.start())}: unknown icon 'bi-{icon}' "
                              "(not in Bootstrap Icons, nor given a glyph by the page's stylesheet)")
                continue
            used.setdefault(cp, f"bi-{icon} ({name})")
        if path.endswith(".css"):
            for m in PUA_CONTENT.finditer(text):
                used.setdefault(int(m.group(1), 16), f"content \\{m.group(1)} ({name})")
    return used, errors


def unicode_ranges(code_points):
    """Consecutive code points as CSS ranges: U+F101-F103,U+F2A0."""
    out, run = [], []
    for cp in sorted(code_points):
        if run and cp == run[-1] + 1:
            run.append(cp)
            continue
        if run:
            out.append(run)
        run = [cp]
    if run:
        out.append(run)
    return ",".join(f"U+{r[0]:X}" if len(r) == 1 else f"U+{r[0]:X}-{r[-1]:X}" for r in out)


def subset_font(src, dst, code_points):
    import logging

    from fontTools import subset

    # The published font's "post" table carries two padding bytes that fontTools reports.
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = []
    options.name_IDs = ["*"]  # keeps the licence and family names with the glyphs
    options.recalc_timestamp = False  # same sources, same bytes: the file's version stays put
    font = subset.load_font(src, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(code_points))
    subsetter.subset(font)
    missing = sorted(set(code_points) - set(font.getBestCmap() or {}))
    if missing:
        raise SystemExit("icon font has no glyph for " + ", ".join(f"U+{cp:X}" for cp in missing))
    tmp = dst + ".tmp"
    subset.save_font(font, tmp, options)
    font.close()
    os.replace(tmp, dst)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--font", required=True, help="the full icon font (woff or woff2)")
    ap.add_argument("--map", required=True, help="bootstrap-icons.json: icon name to code point")
    ap.add_argument("--out-font", required=True)
    ap.add_argument("--out-css", required=True)
    ap.add_argument("--font-url", required=True, help="the font's URL relative to the stylesheet")
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()

    with open(args.map, encoding="utf-8") as f:
        known = {str(k): int(v) for k, v in json.load(f).items()}
    used, errors = collect(args.sources, known)
    if errors:
        for e in errors:
            print("error: " + e, file=sys.stderr)
        return 1
    if not used:
        print("error: no icon class found in the sources", file=sys.stderr)
        return 1

    subset_font(args.font, args.out_font, used.keys())
    with open(args.out_font, "rb") as f:
        version = hashlib.sha256(f.read()).hexdigest()[:16]
    # The font's URL carries its version the way the page's URLs do, so browsers may keep it.
    css = ("/* Generated at build time: the icon font cut down to the "
           f"{len(used)} icons the page uses. */\n"
           "@font-face{font-display:block;font-family:bootstrap-icons;"
           f"src:url(\"{args.font_url}?v={version}\") format(\"woff2\");"
           f"unicode-range:{unicode_ranges(used.keys())}}}\n")
    tmp = args.out_css + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(css)
    os.replace(tmp, args.out_css)
    return 0


if __name__ == "__main__":
    sys.exit(main())

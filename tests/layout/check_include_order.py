#!/usr/bin/env python3
"""Checks the include direction of the program's folders.

The layers of the program (src/) are listed, top to bottom, in layers.txt
beside this file. A file includes only files of its own folder or of layers
above its own; folders of one layer are siblings and do not include each
other, except the pairs in ALLOWED_SIBLINGS below. Quoted and angle-bracket
includes are both read; an include that names no file of the program
(a library's or the system's) is not checked.

Prints every offending #include and exits 1; exits 0 when there is none.

Usage: check_include_order.py <src-dir>
"""

import pathlib
import re
import sys

LAYERS_FILE = pathlib.Path(__file__).with_name("layers.txt")

# Sibling includes that stay for now: (including file, included file) -> why.
ALLOWED_SIBLINGS: dict[tuple[str, str], str] = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def read_layers(path):
    """[(layer index, [names])] from the layers file; a name is a folder ("db/") or a file at the top of src/."""
    level = {}
    index = 0
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("-"):
            continue
        names = line.split("|", 1)[0].split()
        for name in names:
            level[name.rstrip("/")] = index
        index += 1
    return level


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1]).resolve()
    level = read_layers(LAYERS_FILE)

    def unit_of(relative):
        """(layer, unit) of a path below src/: a folder is its own unit; top-level files of one layer share one."""
        if not relative.parts or relative.parts[0] not in level:
            return None
        head = relative.parts[0]
        return level[head], (head if len(relative.parts) > 1 else f"top-level files of layer {level[head]}")

    offenders = []
    unknown = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        own = unit_of(rel)
        if own is None:
            unknown.add(rel.parts[0])
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted = m.group(1) is not None
            written = m.group(1) or m.group(2)
            target = pathlib.PurePosixPath(written)
            if (src / target).exists():
                pass
            elif quoted and (path.parent / target).exists():
                # A quoted path relative to the including file's folder counts as that folder's.
                target = pathlib.PurePosixPath((path.parent / target).resolve().relative_to(src).as_posix())
            else:
                continue  # not a file of the program
            theirs = unit_of(target)
            if theirs is None or theirs[1] == own[1]:
                continue
            where = f"{rel}:{number}: includes {written}"
            if theirs[0] > own[0]:
                offenders.append(f"{where} ({target.parts[0]} is below {rel.parts[0]})")
            elif theirs[0] == own[0] and (str(rel), str(target)) not in ALLOWED_SIBLINGS:
                offenders.append(f"{where} ({target.parts[0]} and {rel.parts[0]} are siblings of one layer)")
    for name in sorted(unknown):
        offenders.append(f"{name}: not in the layer list (tests/layout/layers.txt); add it where it belongs")
    for line in offenders:
        print(line)
    if offenders:
        print(f"{len(offenders)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("include order: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

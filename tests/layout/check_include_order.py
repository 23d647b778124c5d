#!/usr/bin/env python3
"""Checks the include direction of the program's folders.

The program (src/) is layered, one folder per concern; a file includes only
files of its own layer or of layers above it in this list:

  config/ logging/ json/ fatal_stop.hpp     start-up
  model/                                    records and their forms; values only
  db/                                       pool and repositories
  auth/                                     tokens, claims, key loading
  morsk/ varnu/ webrtc/                     clients of outside services
  metrics/                                  the metrics and their rendering
  server_context.*                          the shared record
  ---- services line ----
  router/                                   the router host
  tev/                                      the server's own peer
  services/                                 service cell, *_service, account/
  http/                                     REST server, middlewares, controllers
  server.* entry.hpp main.cpp               assembly and process entry

Libraries (base/, tevrpc/, redis_cache/, ...) may be included from anywhere.
Prints every offending #include and exits 1; exits 0 when there is none.

Usage: check_include_order.py <src-dir>
"""

import pathlib
import re
import sys

LAYERS = [
    ["config", "logging", "json", "fatal_stop.hpp"],
    ["model"],
    ["db"],
    ["auth"],
    ["morsk", "varnu", "webrtc"],
    ["metrics"],
    ["server_context.hpp", "server_context.cpp"],
    ["router"],
    ["tev"],
    ["services"],
    ["http"],
    ["server.hpp", "server.cpp", "entry.hpp", "main.cpp"],
]
LEVEL = {name: i for i, names in enumerate(LAYERS) for name in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def level_of(relative: pathlib.PurePosixPath):
    """The layer of a path below src/, or None for what is not the program's."""
    return LEVEL.get(relative.parts[0]) if relative.parts else None


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1]).resolve()
    offenders = []
    unknown = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        own = level_of(rel)
        if own is None:
            unknown.add(rel.parts[0])
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = pathlib.PurePosixPath(m.group(1))
            # A path relative to the including file's folder counts as that folder's.
            if not (src / target).exists() and (path.parent / target).exists():
                target = pathlib.PurePosixPath((path.parent / target).resolve().relative_to(src).as_posix())
            theirs = level_of(target)
            if theirs is not None and theirs > own:
                offenders.append(f"{rel}:{number}: includes {m.group(1)} ({target.parts[0]} is below {rel.parts[0]})")
    for name in sorted(unknown):
        offenders.append(f"{name}: not in the layer list of this check; add it where it belongs")
    for line in offenders:
        print(line)
    if offenders:
        print(f"{len(offenders)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("include order: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""carries_libraries.py NM DELIVERABLE LIST

Fails unless DELIVERABLE defines every global symbol that the archives and
object files named in LIST (one a line) define: a library linked into a
deliverable but not whole loses the objects nothing in it refers to.
"""
import subprocess
import sys


def defined(nm, path, globals_only):
    out = subprocess.run([nm, "-P", "--defined-only", path], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # Archive members are announced by a line "lib.a[member.o]:".
        if len(fields) < 2 or len(fields[1]) != 1:
            continue
        kind = fields[1]
        if globals_only and not (kind.isupper() or kind in "ui"):
            continue
        names.add(fields[0])
    return names


def demangled(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=False,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    return out.splitlines() or names


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    nm, deliverable, listing = sys.argv[1:]
    with open(listing) as f:
        parts = [line.strip() for line in f if line.strip()]
    carried = defined(nm, deliverable, False)
    missing = {}
    for part in parts:
        lost = sorted(defined(nm, part, True) - carried)
        if lost:
            missing[part] = lost
    if not parts:
        sys.exit(deliverable + ": the list of its libraries is empty")
    if missing:
        for part, lost in missing.items():
            print("%s lacks %d symbols of %s, among them:" % (deliverable, len(lost), part))
            for name in demangled(lost[:10]):
                print("    " + name)
        sys.exit(1)
    print("%s carries every symbol of its %d libraries" % (deliverable, len(parts)))


if __name__ == "__main__":
    main()

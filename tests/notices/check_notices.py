#!/usr/bin/python3
"""Checks the third-party notices against the built program: every library it links comes from a
package listed in src/ui/notices.txt, and the notices the build made have the expected shape.

Run as: check_notices.py PROGRAM NOTICES
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import notices  # the generator, so that the list is read the same way

MAX_SIZE = 1 << 20


def needed_libraries(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)


def resolved_paths(program):
    """Where the loader finds each library of the program, by name."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.MULTILINE))


def path_variants(path):
    """The names dpkg may know a library by, /usr being merged into / or not."""
    paths = {path, os.path.realpath(path)}
    return sorted(paths | {"/usr" + p for p in paths if not p.startswith("/usr/")}
                  | {p[len("/usr"):] for p in paths if p.startswith("/usr/")})


def owners_by_path(paths):
    """The packages owning each of the paths that dpkg knows."""
    out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout
    owners = {}
    for line in out.splitlines():
        packages, _, path = line.partition(": ")
        owners[path] = {p.strip().split(":")[0] for p in packages.split(",")}
    return owners


def unlisted_libraries(program, listed):
    found = resolved_paths(program)
    paths = {library: path_variants(found.get(library, library))
             for library in needed_libraries(program)}
    owners = owners_by_path(sorted({p for variants in paths.values() for p in variants}))
    problems = []
    for library, variants in paths.items():
        packages = set().union(*(owners.get(p, set()) for p in variants))
        if not packages & listed:
            problems.append(f"{program} links {library}, from package(s) "
                            f"{', '.join(sorted(packages)) or 'unknown'}, which "
                            "src/ui/notices.txt does not list")
    return problems


def shape_problems(text, source):
    """The opening paragraph, then a title, a line of "=" as long and some text per component,
    in the order listed; every common licence referred to is given in full; the whole is small
    enough to read."""
    problems = []
    if not text.startswith(source.opening + "\n\n"):
        problems.append("the notices do not open with the paragraph of src/ui/notices.txt")
    titles = [re.search(rf"^{re.escape(c.name)} \S+\n=+\n\n\S", text, re.MULTILINE)
              for c in source.components]
    for component, title in zip(source.components, titles):
        if not title:
            problems.append(f'no section "{component.name} VERSION" with "=" under it and text')
        elif len(title[0].splitlines()[0]) != len(title[0].splitlines()[1]):
            problems.append(f'the "=" line under "{title[0].splitlines()[0]}" is not as long')
    starts = [t.start() for t in titles if t]
    if starts != sorted(starts):
        problems.append("the sections are not in the order of src/ui/notices.txt")
    for name, path in notices.common_licences_referred(text).items():
        with open(path, encoding="utf-8") as f:
            if f.read().strip() not in text:
                problems.append(f"the notices refer to {name} but do not reproduce it")
    if len(text.encode()) >= MAX_SIZE:
        problems.append(f"the notices are {len(text.encode())} bytes, not under {MAX_SIZE}")
    return problems


def main(program, notices_path):
    source = notices.read_source(os.path.join(ROOT, "src/ui/notices.txt"))
    listed = {p for c in source.components for p in c.packages}
    with open(notices_path, encoding="utf-8") as f:
        text = f.read()
    problems = unlisted_libraries(program, listed) + shape_problems(text, source)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: check_notices.py PROGRAM NOTICES")
    sys.exit(main(*sys.argv[1:]))

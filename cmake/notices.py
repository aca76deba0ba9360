#!/usr/bin/python3
"""Expands src/ui/notices.txt into the third-party notices compiled into the program.

Each component's licence is taken from the Debian copyright files of the installed packages, so
the notices follow the versions built against. Run as: notices.py SOURCE OUTPUT DEPFILE
"""

import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass

NOT_SHIPPED = "[not shipped]"
COMMON_LICENCES = "/usr/share/common-licenses"
DPKG_STATUS = "/var/lib/dpkg/status"
# A name ends in a letter, digit or "+", so the quotes and full stops around it are left off.
COMMON_REFERENCE = re.compile(
    re.escape(COMMON_LICENCES) + r"/([A-Za-z0-9][A-Za-z0-9.+-]*[A-Za-z0-9+])")
# Fields of the machine-readable header that say how the source was repacked, not its licence.
PACKAGING_FIELDS = {"format", "format-specification", "files-excluded", "files-excluded-comment"}


class NoticeError(Exception):
    pass


@dataclass
class Component:
    name: str
    packages: list


@dataclass
class Source:
    opening: str
    components: list


def read_source(path):
    """The opening paragraph and the shipped components of the notices source: the first
    paragraph is the opening, every later line a component."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip() for line in f if not line.startswith("#")]
    if NOT_SHIPPED in lines:
        lines = lines[:lines.index(NOT_SHIPPED)]
    opening, _, rest = "\n".join(lines).strip().partition("\n\n")
    return Source(opening, [parse_component(line) for line in rest.splitlines() if line])


def parse_component(line):
    name, _, packages = line.partition(": ")
    if not name.strip() or not packages.split():
        raise NoticeError(f'expected "Name: package [package ...]", not "{line}"')
    return Component(name.strip(), packages.split())


def installed_version(package):
    """The version of an installed package; fails when it is not installed."""
    result = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}\n", package],
        capture_output=True, text=True)
    status, _, version = (result.stdout.splitlines() or [""])[0].partition(" ")
    if result.returncode != 0 or status != "installed" or not version:
        raise NoticeError(f"package {package} is not installed: install it, or list one that is")
    return version


def upstream_version(version):
    """The upstream part of a Debian version: no epoch, no Debian revision, no repack suffix."""
    version = version.split(":", 1)[-1]
    version = version.rsplit("-", 1)[0]
    return re.sub(r"[+~](dfsg|ds)\d*$", "", version)


def copyright_path(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.isfile(path):
        raise NoticeError(f"package {package} has no copyright file {path}")
    return path


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a list of (field, lines)."""
    result, current = [], []
    for line in text.splitlines():
        line = line.rstrip()
        if not line:
            if current:
                result.append(current)
            current = []
        elif line[0] in " \t" and current:
            current[-1][1].append(line)
        else:
            current.append((line.split(":", 1)[0].lower(), [line]))
    if current:
        result.append(current)
    return result


def field_value(paragraph, name):
    for key, lines in paragraph:
        if key == name:
            return lines
    return None


def copyright_holders(lines):
    """The holders of a Copyright field, one a line, without the field's name."""
    values = [line.split(":", 1)[1] for line in lines[:1]] + lines[1:]
    return [holder.strip() for holder in values if holder.strip() not in ("", ".")]


def render(fields):
    return "\n".join(line for _, lines in fields for line in lines)


def is_main_files_paragraph(files):
    return " ".join(files).split(":", 1)[1].split() == ["*"]


def condense(text):
    """What is the licence in a machine-readable copyright file: the header, the main "Files: *"
    paragraph, every distinct licence text, and the holders named for the other files, once."""
    kept, licences, holders = [], [], []
    for i, paragraph in enumerate(paragraphs(text)):
        files = field_value(paragraph, "files")
        if files is None and i == 0:
            kept.append(render(f for f in paragraph if f[0] not in PACKAGING_FIELDS))
        elif files is None:
            licences.append(render(paragraph))
        elif is_main_files_paragraph(files):
            kept.append(render(paragraph))
        else:
            holders += copyright_holders(field_value(paragraph, "copyright") or [])
            licence = field_value(paragraph, "license")
            if licence and len(licence) > 1:
                licences.append("\n".join(licence))
    if holders:
        kept.append("\n ".join(["Copyright holders of the other files:"] + unique(holders)))
    return "\n\n".join(kept + unique(licences))


def unique(texts):
    """The texts without repeats, in order; white space does not tell texts apart."""
    seen, result = set(), []
    for text in texts:
        key = " ".join(text.split())
        if key not in seen:
            seen.add(key)
            result.append(text)
    return result


def is_machine_readable(text):
    return re.match(r"Format(-Specification)?:", text) is not None


def licence_text(text):
    return condense(text) if is_machine_readable(text) else text.strip()


def common_licences_referred(text):
    """The files of /usr/share/common-licenses a text refers to, by the name used."""
    names = {}
    for name in COMMON_REFERENCE.findall(text):
        path = os.path.join(COMMON_LICENCES, name)
        if not os.path.isfile(path) and name.endswith("+"):
            path = path[:-1]
        if not os.path.isfile(path):
            raise NoticeError(f"the text refers to {COMMON_LICENCES}/{name}, which does not exist")
        names[name] = os.path.realpath(path)
    return names


def section(title, text):
    return f"{title}\n{'=' * len(title)}\n\n{text.strip()}\n"


def common_note(referred):
    names = ", ".join(name if os.path.basename(path) == name
                      else f"{name} (as {os.path.basename(path)})"
                      for name, path in sorted(referred.items()))
    return textwrap.fill(f"The licences referred to above in {COMMON_LICENCES} are reproduced in "
                         f'full at the end, under "Common licence: NAME": {names}.', 80)


def component_section(component, read):
    version = upstream_version(installed_version(component.packages[0]))
    texts = unique([licence_text(read(copyright_path(p))) for p in component.packages])
    text = "\n\n".join(texts)
    referred = common_licences_referred(text)
    if referred:
        text += "\n\n" + common_note(referred)
    return section(f"{component.name} {version}", text), referred.values()


def notices(source, read):
    parts, common = [source.opening + "\n"], set()
    for component in source.components:
        text, referred = component_section(component, read)
        parts.append(text)
        common.update(referred)
    for path in sorted(common):
        parts.append(section(f"Common licence: {os.path.basename(path)}", read(path)))
    return "\n\n".join(parts)


def main(source_path, output, depfile):
    read_files = [source_path, DPKG_STATUS]

    def read(path):
        read_files.append(path)
        return read_text(path)

    try:
        text = notices(read_source(source_path), read)
    except NoticeError as e:
        sys.exit(f"notices: {source_path}: {e}")
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    with open(depfile, "w", encoding="utf-8") as f:
        escaped = (p.replace(" ", "\\ ") for p in read_files)
        f.write(f"{output}: {' '.join(escaped)}\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: notices.py SOURCE OUTPUT DEPFILE")
    main(*sys.argv[1:])

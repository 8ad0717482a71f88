#!/usr/bin/env python3
"""Fails on the undocumented parts of the API that Doxygen does not warn about.

Doxygen's WARN_IF_UNDOCUMENTED reports members (functions, variables, enums,
typedefs, macros) but not:

- enumerators: a new value in a documented enum passes silently;
- classes, structs, unions and namespaces: only their members are reported,
  so an empty tag class, or a class whose members are all documented, needs
  no description of its own;
- header files: the functions and macros of a header without a @file block
  are not reported at all.

This reads the XML output of the same run (XML_OUTPUT in the Doxyfile) and
reports each of those in Doxygen's own format, then fails if there was any.
Everything listed in index.xml is checked, so stale files of earlier runs do
not count. The XML names files relative to STRIP_FROM_PATH; give the same
directories to have the report name them in full.

    check-undocumented.py <xml directory> [source directory...]
"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path

COMPOUND_KINDS = {"class", "struct", "union", "namespace", "file", "concept"}


def described(element):
    """Whether a compound, member or enumerator carries any documentation."""
    for tag in ("briefdescription", "detaileddescription"):
        part = element.find(tag)
        if part is not None and "".join(part.itertext()).strip():
            return True
    return False


def main(argv):
    if len(argv) < 2:
        print("usage: " + __doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    xml_dir = Path(argv[1])
    roots = [Path(root) for root in argv[2:]]

    def location(element, fallback=("?", "1")):
        loc = element.find("location")
        if loc is None:
            return fallback
        file = loc.get("file", fallback[0])
        for root in roots:
            if (root / file).is_file():
                file = str(root / file)
                break
        return file, loc.get("line", fallback[1])

    index = ET.parse(xml_dir / "index.xml").getroot()
    problems = {}
    for compound in index.findall("compound"):
        kind = compound.get("kind")
        if kind not in COMPOUND_KINDS:
            continue
        root = ET.parse(xml_dir / (compound.get("refid") + ".xml")).getroot()
        for definition in root.findall("compounddef"):
            name = definition.findtext("compoundname", "?")
            # Markdown pages are listed as files; namespaces that only appear
            # in signatures (std) have no location in the sources.
            if kind == "file" and name.endswith(".md"):
                continue
            loc = definition.find("location")
            if loc is None or loc.get("file", "").startswith("["):
                continue
            where = location(definition)
            if not described(definition):
                if kind == "file":
                    what = "File is not documented (it needs a /// @file block)"
                else:
                    what = f"{kind.capitalize()} {name} is not documented"
                problems[definition.get("id")] = f"{where[0]}:{where[1]}: error: {what}."
            for enum in definition.iter("memberdef"):
                if enum.get("kind") != "enum" or enum.get("prot") == "private":
                    continue
                enum_where = location(enum, where)
                enum_name = enum.findtext("qualifiedname") or enum.findtext("name", "?")
                for value in enum.findall("enumvalue"):
                    if not described(value):
                        problems[value.get("id")] = (
                            f"{enum_where[0]}:{enum_where[1]}: error: Enumerator "
                            f"{value.findtext('name', '?')} of enum {enum_name} "
                            "is not documented."
                        )
    for problem in sorted(problems.values()):
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

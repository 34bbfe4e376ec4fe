#!/usr/bin/env python3
"""Checks the project's layering against its one module table (cmake/modules.txt).

A module is the targets built from one folder. Code of a module may include its own headers and those of modules on
a lower layer, never those of its own layer or higher: so devices never include each other, and nothing below the
program reaches up into it. The test side of a module (its tests/, testing/, bench/ and fuzz/ folders) may reach up
to the module's test layer, for the helpers its tests drive the module with; a tests/ folder is private to its
module, and what other modules' tests share lives in a testing/ folder.

Fails as well when the table and the tree or the code map differ: a source folder missing from the table, a folder
of the table that is not there, or a row of the code map (docs/architecture.md) whose layer, targets or folders are
not the table's.

Usage: check_layering.py [repository root]. Prints every difference and exits 1 when there is any; exits 0 and
prints a summary otherwise.
"""
import os
import re
import subprocess
import sys

MODULE_TABLE = "cmake/modules.txt"
CODE_MAP = "docs/architecture.md"


def read_modules(root):
    """(folder, module, layer, test layer) for each line of the module table, in its order; the module is the
    targets built from the folder, as the code map names them ("qv_remote, qv_messaging")."""
    modules = []
    with open(os.path.join(root, MODULE_TABLE), encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) < 4 or not fields[0].isdigit() or not fields[1].isdigit():
                raise ValueError("%s:%d: expected 'layer test-layer folder targets...'" % (MODULE_TABLE, number))
            modules.append((fields[2], ", ".join(fields[3:]), int(fields[0]), int(fields[1])))
    return modules


MODULES = []

TEST_SIDE = {"tests", "testing", "bench", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+/[^"]+)"')


def module_of(path):
    """(folder, module, layer, test layer) of the longest table folder containing path, or None."""
    best = None
    for entry in MODULES:
        folder = entry[0]
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best[0])):
            best = entry
    return best


def role_of(path, folder):
    """The subfolder right below the module's folder ("tests", "testing", ...) or "" for the module's own code."""
    rest = path[len(folder) + 1:].split("/")
    return rest[0] if len(rest) > 1 and rest[0] in TEST_SIDE else ""


def problem(source, included):
    """Why the include breaks the layering, or None when it does not."""
    mine = module_of(source)
    theirs = module_of(included)
    if mine is None:
        return "%s is in no folder of the module table (add its folder to %s)" % (source, MODULE_TABLE)
    if theirs is None:
        return "includes %s, which is in no folder of the module table" % included
    my_role = role_of(source, mine[0])
    their_role = role_of(included, theirs[0])
    if their_role == "tests" and mine[1] != theirs[1]:
        return "includes %s from another module's private tests/ (shared test support goes into a testing/ folder)" \
            % included
    if their_role in TEST_SIDE and not my_role:
        return "includes test support %s from code that is not a test" % included
    if mine[1] == theirs[1]:
        return None
    limit = mine[3] if my_role else mine[2]
    if theirs[2] >= limit + (1 if my_role else 0):
        return "includes %s (%s, layer %d) from %s (layer %d%s)" % (
            included, theirs[1], theirs[2], mine[1], limit, ", test side" if my_role else "")
    return None


def sources(root):
    """The C++ files git knows of (tracked or new, not ignored); outside a checkout, those of the table's folders."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard",
                             "*.cpp", "*.h", "*.hpp", "*.cc"], capture_output=True, text=True)
    if listed.returncode == 0:
        return [path for path in listed.stdout.split() if os.path.exists(os.path.join(root, path))]
    found = set()
    for folder in {entry[0].split("/")[0] for entry in MODULES}:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            found.update(os.path.relpath(os.path.join(directory, name), root) for name in names
                         if name.endswith((".cpp", ".h", ".hpp", ".cc")))
    return sorted(found)


def code_map_rows(root):
    """{folder: (layer, targets)} of the code map's table: rows "| layer | `target`, ... | `folder/`, ... | ..."."""
    rows = {}
    row = re.compile(r"^\|\s*(\d+)\s*\|([^|]*)\|([^|]*)\|")
    with open(os.path.join(root, CODE_MAP), encoding="utf-8") as text:
        for line in text:
            match = row.match(line)
            if match:
                targets = ", ".join(re.findall(r"`([^`]+)`", match.group(2)))
                for folder in re.findall(r"`([^`]+)`", match.group(3)):
                    rows[folder.rstrip("/")] = (int(match.group(1)), targets)
    return rows


def table_differences(root):
    """Where the code map and the tree differ from the module table."""
    differences = []
    table = {entry[0]: (entry[2], entry[1]) for entry in MODULES}
    for folder, _, _, _ in MODULES:
        if not os.path.isfile(os.path.join(root, folder, "CMakeLists.txt")):
            differences.append("%s: folder of the module table without a CMakeLists.txt" % folder)
    shown = code_map_rows(root)
    for folder in sorted(set(table) | set(shown)):
        if folder not in shown:
            differences.append("%s: in the module table, not in the code map of %s" % (folder, CODE_MAP))
        elif folder not in table:
            differences.append("%s: in the code map of %s, not in the module table" % (folder, CODE_MAP))
        elif shown[folder] != table[folder]:
            differences.append("%s: the code map says layer %d, %s; the module table layer %d, %s"
                               % (folder, shown[folder][0], shown[folder][1], table[folder][0], table[folder][1]))
    return differences


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    MODULES.extend(read_modules(root))
    failures = table_differences(root)
    checked = 0
    for path in sources(root):
        if module_of(path) is None:
            failures.append("%s is in no folder of the module table (add its folder to %s)" % (path, MODULE_TABLE))
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if not os.path.exists(os.path.join(root, included)):
                    continue  # generated at build time ("spirv/...", "glad/gl.h")
                checked += 1
                why = problem(path, included)
                if why:
                    failures.append("%s:%d: %s" % (path, number, why))
    for failure in failures:
        print(failure)
    print("layering: %d modules, %d includes checked, %d differences" % (len(MODULES), checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks every #include of the project's C++ sources against the layering of the code map (README, "Code map").

A module is one library target and the folders of its sources. Code of a module may include its own headers and
those of modules on a lower layer, never those of its own layer or higher: so devices never include each other, and
nothing below the program reaches up into it. The test side of a module (its tests/, testing/, bench/ and fuzz/
folders) may reach up to the module's test layer, for the helpers its tests drive the module with; a tests/ folder
is private to its module, and what other modules' tests share lives in a testing/ folder.

Usage: check_layering.py [repository root]. Prints every include against the layering and exits 1 when there is any
(or when a source folder is missing from the table); exits 0 and prints a summary otherwise.
"""
import os
import re
import subprocess
import sys

# (folder, module, layer, test layer). A file belongs to the longest folder that contains it.
MODULES = [
    ("logging", "qv_base", 0, 0),
    ("shared/utils", "qv_base", 0, 0),
    ("messaging/protobuf", "qv_proto", 0, 0),
    ("shared/utils/protoutils", "qv_convert", 1, 1),
    ("shared/virtualdevicedatatypes", "qv_devicetypes", 1, 1),
    ("graphicsdriverinterface", "qv_gpu_interface", 1, 1),
    ("graphicshelpers/vkruntimeloader", "qv_vkruntimeloader", 1, 1),
    ("tools/qvdb-standin", "qvdb_standin", 1, 1),
    ("messaging", "qv_messaging", 2, 2),
    ("graphicshelpers/glutils", "qv_glutils", 2, 2),
    ("graphicshelpers/vkutils", "qv_vkutils", 2, 2),
    ("resourcesharingservice/resourcesharingservicelib", "qv_resourcesharing", 2, 4),
    ("sparsedevices/peripheralactions", "qv_peripheralactions", 2, 2),
    ("tools/dovlite", "dovlite", 2, 2),
    ("codec", "qv_codec", 2, 2),
    ("graphicshelpers/graphicshelper", "qv_graphicshelper", 3, 3),
    ("graphicsdriverinterface/vulkan", "qv_gpu_vulkan", 3, 3),
    ("sparsedevices/sparsedevice", "qv_sparsedevice", 3, 4),
    ("tools/sdctl", "sdctl", 3, 3),
    ("tools/qvregistry", "qvregistry", 3, 3),
    ("sparsedevices/sparsedevicehelpers", "qv_sparsedevicehelpers", 4, 4),
    ("graphicsdriverinterface/gl", "qv_gpu_gl", 4, 4),
    ("tools/clientlite", "clientlite", 5, 5),
    ("codec/gl", "qv_codec_gl", 5, 5),
    ("sparsedevices/handtrackingsparsedevice", "qv_handtrackingsparsedevice", 5, 5),
    ("sparsedevices/headposesparsedevice", "qv_headposesparsedevice", 5, 5),
    ("sparsedevices/eyetrackingsparsedevice", "qv_eyetrackingsparsedevice", 5, 5),
    ("sparsedevices/inputsparsedevice", "qv_inputsparsedevice", 5, 5),
    ("sparsedevices/identitysparsedevice", "qv_identitysparsedevice", 5, 5),
    ("sparsedevices/imagetrackingsparsedevice", "qv_imagetrackingsparsedevice", 5, 5),
    ("sparsedevices/lifecyclemanagersparsedevice", "qv_lifecyclemanagersparsedevice", 5, 5),
    ("sparsedevices/planessparsedevice", "qv_planessparsedevice", 5, 5),
    ("sparsedevices/raycastsparsedevice", "qv_raycastsparsedevice", 5, 5),
    ("sparsedevices/meshingsparsedevice", "qv_meshingsparsedevice", 5, 5),
    ("sparsedevices/graphicsviewsparsedevice", "qv_graphicsviewsparsedevice", 5, 5),
    ("sparsedevices/audiosparsedevice", "qv_audiosparsedevice", 5, 5),
    ("sparsedevices/graphicsviewsparsedevice/nativewindowgraphics", "qv_nativewindowgraphics", 6, 6),
    ("codec/vulkan", "qv_codec_vulkan", 6, 6),
    ("codec/encoder", "qv_codec_encoder", 6, 7),
    ("resourcesharingservice/graphicsviewsharing", "qv_graphicsviewsharing", 6, 6),
    ("codec/registry", "qv_codec_registry", 7, 7),
    ("resourcesharingservice/codecserializer", "qv_codec_serializer", 8, 8),
    ("sparsedevices/mockqvxsparsedevice", "qv_mockqvx", 7, 7),
]

# Includes against the layering that are known and kept, as (including file, included file).
KNOWN_EXCEPTIONS = {
    # The device application stops and polls the hosts of its devices through the host's abstract base.
    ("sparsedevices/sparsedevice/SparseDeviceApplicationRun.cpp",
     "sparsedevices/sparsedevicehelpers/SparseDeviceMuleBase.h"),
    ("sparsedevices/sparsedevice/SparseDeviceApplicationThreads.cpp",
     "sparsedevices/sparsedevicehelpers/SparseDeviceMuleBase.h"),
}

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
        return "%s is in no folder of the code map (add its folder to README and scripts/check_layering.py)" % source
    if theirs is None:
        return "includes %s, which is in no folder of the code map" % included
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


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    failures = []
    checked = 0
    for path in sources(root):
        if module_of(path) is None:
            failures.append("%s is in no folder of the code map (add its folder to README and "
                            "scripts/check_layering.py)" % path)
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
                if (path, included) in KNOWN_EXCEPTIONS:
                    continue
                why = problem(path, included)
                if why:
                    failures.append("%s:%d: %s" % (path, number, why))
    for failure in failures:
        print(failure)
    print("layering: %d includes checked, %d against the code map" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

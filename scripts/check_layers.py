#!/usr/bin/env python3
"""Checks that includes only point down the layers written in ARCHITECTURE.md: the framework
includes nothing of the application, and inside src/ utils < state, services, audio, dictation < commands <
shell < entry and set-up. Prints every include that points up and exits 1 if there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = {"utils": 0, "state": 1, "services": 1, "audio": 1, "assets": 1, "dictation": 1, "commands": 2, "shell": 3}
ENTRY = 4  # files at the top of src/: entry, set-up, context, panic hook
# Folders that may use only these application folders besides their own (and the framework): a
# dictation needs no application, so its tests build none.
ONLY = {"dictation": {"utils"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# Nothing above the framework may know the desktop toolkit or the window system.
PLATFORM = re.compile(r'^\s*#\s*include\s+<((?:gtk|gdk|glib|gio|X11|webkit2|libayatana|libnotify|libsecret)[^>]*)>',
                      re.MULTILINE)


def layer_of_source(path):
    rel = path.relative_to(ROOT / "src")
    return LAYERS.get(rel.parts[0], None) if len(rel.parts) > 1 else ENTRY


def layer_of_include(name, including):
    """The layer an include points at, or None for the framework, generated configuration, system
    headers and files beside the including one."""
    first = name.split("/")[0]
    if first in LAYERS:
        return LAYERS[first]
    if "/" in name or (including.parent / name).exists():
        return None
    return ENTRY if (ROOT / "src" / name).exists() else None


def main():
    faults = []
    for path in sorted((ROOT / "framework").rglob("*.[ch]pp")):
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            first = name.split("/")[0]
            if first in LAYERS or (ROOT / "src" / name).exists() and not (path.parent / name).exists():
                faults.append(f"{path.relative_to(ROOT)}: framework includes the application's \"{name}\"")
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        own = layer_of_source(path)
        if own is None:
            faults.append(f"{path.relative_to(ROOT)}: folder is not in a layer")
            continue
        text = path.read_text(errors="replace")
        for name in PLATFORM.findall(text):
            faults.append(f"{path.relative_to(ROOT)}: includes the platform header <{name}>")
        for name in INCLUDE.findall(text):
            target = layer_of_include(name, path)
            if target is not None and target > own:
                faults.append(f"{path.relative_to(ROOT)}: includes \"{name}\" from a higher layer")
            folder = path.relative_to(ROOT / "src").parts[0]
            first = name.split("/")[0]
            if folder in ONLY and first in LAYERS and first != folder and first not in ONLY[folder]:
                faults.append(f"{path.relative_to(ROOT)}: includes \"{name}\", which {folder}/ may not use")
    for fault in faults:
        print(fault)
    print(f"layer check: {len(faults)} upward include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

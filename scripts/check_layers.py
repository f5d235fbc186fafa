#!/usr/bin/env python3
"""Checks that includes only point down the layers written in ARCHITECTURE.md: the framework
includes nothing of the application, and inside src/ utils < state, services, audio, dictation < commands <
shell < entry and set-up; nothing in src/ includes a platform header or the GTK backend's own files.
Relative includes are judged by the file they reach. Prints every include that points up and exits 1
if there is one. `--root DIR` checks another tree laid out the same way."""
import argparse
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = {"utils": 0, "state": 1, "services": 1, "audio": 1, "assets": 1, "dictation": 1, "commands": 2, "shell": 3}
ENTRY = 4  # files at the top of src/: entry, set-up, context, panic hook
# Folders that may use only these application folders besides their own (and the framework): a
# dictation needs no application, so its tests build none.
ONLY = {"dictation": {"utils"}}
SOURCES = (".cpp", ".hpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
# Nothing above the framework may know the desktop toolkit, the window system, the web engine,
# the sound server or the session bus.
PLATFORM = re.compile(r"(?:gtk|gdk|glib|gio|X11|xcb|webkit|jsc|JavaScriptCore|libayatana|libnotify|libsecret"
                      r"|pulse|dbus|libdbusmenu)")
# The one file that picks the backend, through the backend's public header.
BACKEND_CHOICE = "main.cpp"
BACKEND_HEADERS = "framework/gtk/"


def sources(folder):
    return sorted(path for path in folder.rglob("*") if path.suffix in SOURCES and path.is_file())


def inside(path, folder):
    try:
        path.relative_to(folder)
        return True
    except ValueError:
        return False


def resolved(name, including):
    """The file a quoted include reaches beside the including one (a relative `../` path is
    resolved even when nothing is there), or None when it is found on the include path."""
    beside = including.parent / name
    if name.startswith(("./", "../")) or beside.exists():
        return pathlib.Path(os.path.normpath(beside))
    return None


def layer_of_source(root, path):
    rel = path.relative_to(root / "src")
    return LAYERS.get(rel.parts[0], None) if len(rel.parts) > 1 else ENTRY


def target_in_src(root, name, including):
    """The path under src/ that an include reaches, or None for the framework, generated
    configuration and system headers."""
    reached = resolved(name, including)
    if reached is not None:
        return reached.relative_to(root / "src") if inside(reached, root / "src") else None
    first = name.split("/")[0]
    if first in LAYERS or (root / "src" / name).exists():
        return pathlib.PurePosixPath(name)
    return None


def layer_of_target(rel):
    return LAYERS.get(rel.parts[0], None) if len(rel.parts) > 1 else ENTRY


def check(root):
    root = pathlib.Path(root).resolve()
    faults = []

    def fault(path, text):
        faults.append(f"{path.relative_to(root)}: {text}")

    for path in sources(root / "framework"):
        for quoted, _ in INCLUDE.findall(path.read_text(errors="replace")):
            if not quoted:
                continue
            reached = resolved(quoted, path)
            if reached is not None:
                if not inside(reached, root / "framework"):
                    fault(path, f"framework includes \"{quoted}\" from outside the framework")
            elif quoted.split("/")[0] in LAYERS or (root / "src" / quoted).exists():
                fault(path, f"framework includes the application's \"{quoted}\"")

    for path in sources(root / "src"):
        own = layer_of_source(root, path)
        if own is None:
            fault(path, "folder is not in a layer")
            continue
        folder = path.relative_to(root / "src").parts[0]
        for quoted, angled in INCLUDE.findall(path.read_text(errors="replace")):
            name = quoted or angled
            reached = resolved(name, path) if quoted else None
            if reached is not None and inside(reached, root / "framework" / "gtk"):
                fault(path, f"includes \"{name}\", a file of the GTK backend")
                continue
            if name.startswith(BACKEND_HEADERS) and path != root / "src" / BACKEND_CHOICE:
                fault(path, f"includes \"{name}\", a header of the GTK backend")
                continue
            target = target_in_src(root, name, path) if quoted else None
            if target is None:
                ours = reached is not None and reached.exists()
                if not ours and PLATFORM.match(name):
                    fault(path, f"includes the platform header <{name}>")
                continue
            layer = layer_of_target(target)
            if layer is not None and layer > own:
                fault(path, f"includes \"{name}\" from a higher layer")
            first = target.parts[0] if len(target.parts) > 1 else None
            if folder in ONLY and first in LAYERS and first != folder and first not in ONLY[folder]:
                fault(path, f"includes \"{name}\", which {folder}/ may not use")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=ROOT)
    faults = check(parser.parse_args().root)
    for fault in faults:
        print(fault)
    print(f"layer check: {len(faults)} upward include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

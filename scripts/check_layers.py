#!/usr/bin/env python3
"""Checks that includes only point down the layers written in ARCHITECTURE.md: the framework
includes nothing of the application and its core nothing of the GTK backend, and inside src/ utils <
state, services, audio, dictation < commands < shell < entry and set-up; nothing in src/ includes a
platform header or the GTK backend's own files. A platform header is one that the platform packages
provide: the include folders pkg-config gives for them, and the headers their Debian packages ship.
Every file the build compiles under src/ and framework/ is read, and every file of theirs that
these include; includes inside comments and `#if 0` are not includes. A relative include is judged
by the file it reaches, an application include in angle brackets like a quoted one, and a `..`
anywhere in a path is resolved. Prints every include that points up and exits 1 if there is one.
`--root DIR` checks another tree laid out the same way."""
import argparse
import functools
import os
import pathlib
import posixpath
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = {"utils": 0, "state": 1, "services": 1, "audio": 1, "assets": 1, "dictation": 1, "commands": 2, "shell": 3}
ENTRY = 4  # files at the top of src/: entry, set-up, context, panic hook
# Folders that may use only these application folders besides their own (and the framework): a
# dictation needs no application, so its tests build none.
ONLY = {"dictation": {"utils"}}
COMPILED = (".cpp", ".cc", ".c")
SOURCES = COMPILED + (".hpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
# Nothing above the framework may know the desktop toolkit, the window system, the web engine,
# the sound server, the session bus or the libraries they draw with: the packages that bring them.
PLATFORM_PACKAGES = ("gtk+-3.0", "gdk-3.0", "webkit2gtk-4.1", "webkit2gtk-4.0", "javascriptcoregtk-4.1",
                     "javascriptcoregtk-4.0", "glib-2.0", "gio-2.0", "gobject-2.0", "libsoup-3.0", "libsoup-2.4",
                     "cairo", "pango", "gdk-pixbuf-2.0", "x11", "xcb", "xtst", "xkbcommon", "epoxy", "libpulse",
                     "libpulse-simple", "dbus-1", "libsystemd", "libsecret-1", "libnotify",
                     "ayatana-appindicator3-0.1", "appindicator3-0.1", "dbusmenu-glib-0.4")
SYSTEM_INCLUDE = pathlib.Path("/usr/include")
# The one file that picks the backend, through the backend's public header.
BACKEND_CHOICE = "main.cpp"
BACKEND_HEADERS = "framework/gtk/"


def sources(root, folder):
    """Every file the build compiles under `folder`, with every file of the tree they include
    (whatever its name), found by following the includes."""
    seen = set()
    todo = sorted(path for path in folder.rglob("*") if path.suffix in SOURCES and path.is_file())
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for quoted, angled in includes(path):
            reached = on_include_path(root, quoted or angled, path if quoted else None)
            if reached is not None and reached.is_file() and inside(reached, folder):
                todo.append(reached)
    return sorted(seen)


def includes(path):
    """The (quoted, angled) includes of a file, leaving out those in comments and `#if 0`."""
    return INCLUDE.findall(live_text(path.read_text(errors="replace")))


def live_text(text):
    """The text with comments blanked (line count kept) and `#if 0` blocks dropped up to their
    `#else`, `#elif` or `#endif`."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.DOTALL)
    text = re.sub(r"//[^\n]*", "", text)
    kept = []
    skipping = 0  # depth inside a dead block; 0 when live
    for line in text.split("\n"):
        directive = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        word = directive.group(1) if directive else ""
        if skipping:
            if word in ("if", "ifdef", "ifndef"):
                skipping += 1
            elif word == "endif" or (skipping == 1 and word in ("else", "elif")):
                skipping -= 1
            kept.append("")
            continue
        if word == "if" and re.fullmatch(r"(0|false)\s*", directive.group(2)):
            skipping = 1
            kept.append("")
            continue
        kept.append(line)
    return "\n".join(kept)


def on_include_path(root, name, including):
    """The file of the tree an include reaches: beside the including file for a quoted one, then
    src/, the framework's public headers and the root; None when none holds it."""
    if including is not None:
        beside = resolved(name, including)
        if beside is not None:
            return beside
    normal = posixpath.normpath(name)
    for base in (root / "src", root / "framework" / "include", root):
        if (base / normal).exists():
            return pathlib.Path(os.path.normpath(base / normal))
    return None


@functools.lru_cache(maxsize=None)
def platform_headers():
    """(include folders, header files) the platform packages provide on this machine."""
    folders, files = set(), set()
    for package in PLATFORM_PACKAGES:
        try:
            flags = subprocess.run(["pkg-config", "--cflags-only-I", package], capture_output=True, text=True)
            pcdir = subprocess.run(["pkg-config", "--variable=pcfiledir", package], capture_output=True, text=True)
        except FileNotFoundError:
            break
        if flags.returncode != 0:
            continue
        folders.update(pathlib.Path(flag[2:]) for flag in flags.stdout.split() if flag.startswith("-I"))
        # Headers straight in /usr/include (X11/, xcb/, ...) have no folder of their own: the
        # Debian package that ships the .pc file ships them.
        try:
            owner = subprocess.run(["dpkg", "-S", f"{pcdir.stdout.strip()}/{package}.pc"], capture_output=True,
                                   text=True)
        except FileNotFoundError:
            continue
        if owner.returncode != 0:
            continue
        listed = subprocess.run(["dpkg", "-L", owner.stdout.split(":")[0]], capture_output=True, text=True)
        files.update(line for line in listed.stdout.splitlines() if line.startswith(str(SYSTEM_INCLUDE) + "/"))
    # The compiler's own folders hold every library's headers, not only the platform's.
    return frozenset(folders - compiler_folders()), frozenset(files)


def compiler_folders():
    """The folders the C++ compiler searches on its own."""
    try:
        done = subprocess.run(["c++", "-E", "-Wp,-v", "-x", "c++", "/dev/null"], capture_output=True, text=True)
    except FileNotFoundError:
        return {SYSTEM_INCLUDE}
    listed = re.search(r"search starts here:\n(.*?)End of search", done.stderr, re.DOTALL)
    found = {pathlib.Path(line.strip()) for line in listed.group(1).splitlines()} if listed else set()
    return found | {SYSTEM_INCLUDE}


def is_platform_header(name):
    folders, files = platform_headers()
    normal = posixpath.normpath(name)
    if any((folder / normal).exists() for folder in folders):
        return True
    return str(SYSTEM_INCLUDE / normal) in files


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
    """The path under src/ that an include reaches (quoted or angled: src/ is on the include
    path), or None for the framework, generated configuration and system headers."""
    reached = resolved(name, including) if including is not None else None
    if reached is not None:
        return reached.relative_to(root / "src") if inside(reached, root / "src") else None
    normal = posixpath.normpath(name)
    if normal.startswith("../"):
        return None
    first = normal.split("/")[0]
    if first in LAYERS or (root / "src" / normal).exists():
        return pathlib.PurePosixPath(normal)
    return None


def layer_of_target(rel):
    return LAYERS.get(rel.parts[0], None) if len(rel.parts) > 1 else ENTRY


def check(root):
    root = pathlib.Path(root).resolve()
    faults = []

    def fault(path, text):
        faults.append(f"{path.relative_to(root)}: {text}")

    for path in sources(root, root / "framework"):
        in_core = inside(path, root / "framework" / "core")
        for quoted, angled in includes(path):
            name = quoted or angled
            reached = resolved(quoted, path) if quoted else None
            normal = posixpath.normpath(name)
            if in_core and ((reached is not None and inside(reached, root / "framework" / "gtk"))
                            or normal.startswith(BACKEND_HEADERS)):
                fault(path, f"framework core includes \"{name}\", a file of the GTK backend")
            elif reached is not None:
                if not inside(reached, root / "framework"):
                    fault(path, f"framework includes \"{name}\" from outside the framework")
            elif normal.split("/")[0] in LAYERS or (root / "src" / normal).exists():
                fault(path, f"framework includes the application's \"{name}\"")

    for path in sources(root, root / "src"):
        own = layer_of_source(root, path)
        if own is None:
            fault(path, "folder is not in a layer")
            continue
        folder = path.relative_to(root / "src").parts[0]
        for quoted, angled in includes(path):
            name = quoted or angled
            reached = resolved(name, path) if quoted else None
            if reached is not None and inside(reached, root / "framework" / "gtk"):
                fault(path, f"includes \"{name}\", a file of the GTK backend")
                continue
            if posixpath.normpath(name).startswith(BACKEND_HEADERS) and path != root / "src" / BACKEND_CHOICE:
                fault(path, f"includes \"{name}\", a header of the GTK backend")
                continue
            target = target_in_src(root, name, path if quoted else None)
            if target is None:
                ours = reached is not None and reached.exists()
                if not ours and is_platform_header(name):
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

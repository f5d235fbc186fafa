#!/usr/bin/env python3
"""Plants one include at a time in a small tree laid out like ours and runs check_layers.py on
it: each bad include is refused (exit 1, one fault naming the file), each good one passes. Prints
one line per failing case and a summary; exits 1 if any case fails."""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parent / "check_layers.py"
_spec = importlib.util.spec_from_file_location("check_layers", CHECK)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

# Files every planted include may reach.
TREE = [
    "src/main.cpp",
    "src/lib.hpp",
    "src/utils/text.hpp",
    "src/state/app_state.hpp",
    "src/services/orchestrator/client.hpp",
    "src/commands/mod.hpp",
    "src/shell/hotkeys.hpp",
    "src/shell/glib_names.hpp",
    "src/dictation/session.hpp",
    "framework/core/app_core.hpp",
    "framework/gtk/web_window.hpp",
    "framework/include/framework/log.hpp",
    "framework/include/framework/gtk/gtk_backend.hpp",
]

# (file planted, include line, refused)
CASES = [
    # Platform headers, old and new, in every form.
    ("src/shell/planted.cpp", "#include <gtk/gtk.h>", True),
    ("src/services/planted.cpp", "#include <webkit2/webkit2.h>", True),
    # Known by the packages they come from, wherever their headers lie.
    ("src/services/planted.cpp", "#include <libsoup/soup.h>", True),
    ("src/shell/planted.cpp", "#include <cairo.h>", True),
    ("src/shell/planted.cpp", "#include <pango/pango.h>", True),
    ("src/shell/planted.cpp", "#include <xkbcommon/xkbcommon.h>", True),
    ("src/shell/planted.cpp", "#include <epoxy/gl.h>", True),
    ("src/shell/planted.cpp", "#include <libayatana-appindicator/app-indicator.h>", True),
    ("src/shell/planted.cpp", "#include <X11/extensions/XTest.h>", True),
    ("src/shell/planted.cpp", "#include <xcb/xcb.h>", True),
    ("src/audio/planted.cpp", "#include <pulse/simple.h>", True),
    ("src/shell/planted.cpp", "#include <dbus/dbus.h>", True),
    ("src/commands/planted.cpp", "#include <jsc/jsc.h>", True),
    ("src/commands/planted.cpp", "#include <JavaScriptCore/JavaScript.h>", True),
    ("src/shell/planted.hpp", '#include "glib.h"', True),
    ("src/shell/planted.h", "#include <X11/Xlib.h>", True),
    ("src/planted.cpp", "  #  include <libnotify/notify.h>", True),
    # The GTK backend, by name or by a relative path.
    ("src/shell/planted.cpp", '#include "framework/gtk/gtk_backend.hpp"', True),
    ("src/lib.cpp", '#include "framework/gtk/gtk_backend.hpp"', True),
    ("src/shell/planted.cpp", '#include "../../framework/gtk/web_window.hpp"', True),
    # Up a layer: by name, in a .h file, by a relative path.
    ("src/utils/planted.cpp", '#include "state/app_state.hpp"', True),
    ("src/utils/planted.h", '#include "commands/mod.hpp"', True),
    ("src/services/planted.cpp", '#include "../commands/mod.hpp"', True),
    ("src/services/orchestrator/planted.cpp", '#include "../../shell/hotkeys.hpp"', True),
    ("src/utils/planted.cpp", '#include "../lib.hpp"', True),
    ("src/commands/planted.cpp", '#include "./../lib.hpp"', True),
    ("src/dictation/planted.hpp", '#include "../state/app_state.hpp"', True),
    # The application in angle brackets (src/ is on the include path), and a `..` inside a path.
    ("src/utils/planted.cpp", "#include <state/app_state.hpp>", True),
    ("src/services/planted.cpp", '#include "utils/../commands/mod.hpp"', True),
    ("src/dictation/planted.cpp", "#include <dictation/../state/app_state.hpp>", True),
    # Any file the build reads: one whose name is not a source's, reached by an include.
    ("src/utils/planted.inc", '#include "commands/mod.hpp"', True),
    # Live code after a comment or a dead block.
    ("src/utils/planted.cpp", "/* old */ #include <gtk/gtk.h>", True),
    ("src/utils/planted.cpp", "#if 0\n#include <gtk/gtk.h>\n#else\n#include <pulse/simple.h>\n#endif", True),
    # The framework's core knows no backend.
    ("framework/core/planted.cpp", '#include "framework/gtk/gtk_backend.hpp"', True),
    ("framework/core/planted.cpp", '#include "../gtk/web_window.hpp"', True),
    # The framework reaching into the application.
    ("framework/core/planted.cpp", '#include "commands/mod.hpp"', True),
    ("framework/core/planted.h", '#include "lib.hpp"', True),
    ("framework/core/planted.cpp", '#include "../../src/utils/text.hpp"', True),
    # What the tree does and may go on doing.
    ("src/main.cpp", '#include "framework/gtk/gtk_backend.hpp"', False),
    ("src/shell/planted.cpp", '#include "framework/log.hpp"', False),
    ("src/services/planted.cpp", '#include "../utils/text.hpp"', False),
    ("src/services/orchestrator/planted.cpp", '#include "client.hpp"', False),
    ("src/commands/planted.h", '#include "services/orchestrator/client.hpp"', False),
    ("src/dictation/planted.cpp", '#include "../utils/text.hpp"', False),
    ("src/shell/planted.cpp", '#include "glib_names.hpp"', False),
    ("src/audio/planted.cpp", "#include <portaudio.h>", False),
    ("src/utils/planted.cpp", "#include <nlohmann/json.hpp>", False),
    ("src/planted.cpp", '#include "shell/hotkeys.hpp"', False),
    ("framework/core/plugins/planted.cpp", '#include "../app_core.hpp"', False),
    ("framework/gtk/planted.cpp", "#include <gtk/gtk.h>", False),
    ("src/utils/planted.cpp", "// #include <gtk/gtk.h>", False),
    ("src/utils/planted.cpp", "/*\n#include \"commands/mod.hpp\"\n*/", False),
    ("src/utils/planted.cpp", "#if 0\n#if 1\n#include <gtk/gtk.h>\n#endif\n#endif", False),
    ("src/utils/planted.cpp", "#include <sys/stat.h>", False),
    ("src/services/planted.cpp", "#include <curl/curl.h>", False),
    ("framework/gtk/planted.cpp", '#include "web_window.hpp"', False),
]


def planted_tree(folder, planted, line):
    root = pathlib.Path(folder)
    for name in TREE:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("#pragma once\n")
    (root / planted).parent.mkdir(parents=True, exist_ok=True)
    (root / planted).write_text(f"// planted\n{line}\nint planted;\n")
    if not planted.endswith(check_layers.SOURCES):
        # Read only because a source of its folder includes it.
        (root / planted).with_name("includer.cpp").write_text(f'#include "{pathlib.Path(planted).name}"\n')
    return root


def main():
    failed = 0
    for planted, line, refused in CASES:
        with tempfile.TemporaryDirectory(prefix="check-layers-") as folder:
            faults = check_layers.check(planted_tree(folder, planted, line))
        if len(faults) != (1 if refused else 0) or not all(fault.startswith(planted + ": ") for fault in faults):
            failed += 1
            print(f"FAILED {planted}: {line.strip()} ({'should be refused' if refused else 'should pass'}): {faults}")
    # As scripts/test runs it: the exit status and the count line.
    for planted, line, refused in (CASES[0], CASES[-1]):
        with tempfile.TemporaryDirectory(prefix="check-layers-") as folder:
            root = planted_tree(folder, planted, line)
            done = subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)
        count = f"layer check: {1 if refused else 0} upward include(s)"
        if done.returncode != (1 if refused else 0) or done.stdout.splitlines()[-1:] != [count]:
            failed += 1
            print(f"FAILED run on {planted}: {line.strip()}: exit {done.returncode}, {done.stdout!r}")
    print(f"check_layers cases: {len(CASES) + 2 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the include walls of the tree.

- include/ holds the standards: it includes only include/uefi headers.
- System code (support, shell, setup, secureboot, network, drivers, premem, configdb) includes
  only include/, support/ and its own component; a bare name is a header of its own directory
  or a generated one. Freestanding C++ headers only, and a fetched dependency's headers only in
  the component that links it.
- A command set (shell/commands) reaches the shell core only through its door: CoreServices.h,
  CommandSet.h and the shell library's headers; never the core's internal/ headers.
- Test equipment inside system folders (files named *_test, *_bench, *_fuzz, anything under a
  testing/ folder) may include the bench and the tools; host seams (*Host.cpp) may use the host.
- One naming rule for that equipment: a folder or file of a system folder whose name says test,
  bench, fuzz, fixture, mock or fake is a testing/ folder, lies under one, or is named *_test,
  *_bench or *_fuzz; fuzz seeds live in corpus/ folders.
- The bench's core (emu/core) includes no other part of the bench: devices, the runtime services
  among them, plug into it through emu/core/Machine.h.

Exit status 1 and one line per stray include when a wall is broken.
"""
import os
import re
import sys

SYSTEM = ("support", "shell", "setup", "secureboot", "network", "drivers", "premem", "configdb")
# Angle includes system code may use: the freestanding C++ and C headers.
FREESTANDING = {
    "cstddef", "cstdint", "climits", "cfloat", "limits", "type_traits", "utility", "new",
    "initializer_list", "compare", "concepts", "bit", "array", "version", "cstdarg", "numbers",
    "stddef.h", "stdint.h", "stdarg.h", "limits.h", "float.h", "stdbool.h", "iso646.h",
    "stdalign.h", "stdnoreturn.h",
}
# The shell core headers a command set may include.
SHELL_CORE_DOOR = ("shell/core/CoreServices.h", "shell/core/CommandSet.h", "shell/core/library/ShellLib.h",
                   "shell/core/library/Typed.h")
# A fetched dependency's header prefix, and the components that link it.
DEPENDENCIES = {
    "openssl/": ("secureboot", "support/crypto"),
}
# Names that say test equipment, and the folders that may hold it by name alone.
TEST_LIKE = re.compile(r"(?i)test|bench|fuzz|fixture|mock|fake")
# Test equipment the shell still keeps outside the rule, until its folders move.
PENDING_NAMES = {"shell/console/bench"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = (".h", ".hpp", ".c", ".cpp", ".cc", ".S", ".inc")


def is_test_equipment(rel):
    parts = rel.split("/")
    name = parts[-1].rsplit(".", 1)[0]
    return "testing" in parts[:-1] or re.search(r"_(test|bench|fuzz)$", name) is not None


def is_host_seam(rel):
    return rel.rsplit("/", 1)[-1].rsplit(".", 1)[0].endswith("Host")


def check_file(root, rel):
    top = rel.split("/", 1)[0]
    faults = []
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            close = ">" if kind == "<" else '"'
            where = f"{rel}:{number}: {kind}{target}{close}"
            if top == "include":
                if kind == '"' and not target.startswith("uefi/") and "/" in target:
                    faults.append(f"{where}: the standards include only their own headers")
                elif kind == "<" and target not in FREESTANDING:
                    faults.append(f"{where}: not a freestanding header")
                continue
            if is_test_equipment(rel):
                continue
            if kind == "<":
                dep = next((d for d in DEPENDENCIES if target.startswith(d)), None)
                if dep:
                    if not any(rel.startswith(c + "/") for c in DEPENDENCIES[dep]):
                        faults.append(f"{where}: only {', '.join(DEPENDENCIES[dep])} link this dependency")
                elif target not in FREESTANDING and not is_host_seam(rel):
                    faults.append(f"{where}: not a freestanding header")
                continue
            if "/" not in target:
                continue  # own directory or generated
            head = target.split("/", 1)[0]
            if (rel.startswith("shell/commands/") and target.startswith("shell/core/")
                    and target not in SHELL_CORE_DOOR):
                faults.append(f"{where}: a command set includes only {', '.join(SHELL_CORE_DOOR)} of the core")
                continue
            if head in ("uefi", "support", top):
                continue
            faults.append(f"{where}: {top}/ may include only include/, support/ and {top}/")
    return faults


def check_name(rel, is_dir):
    """A fault when a folder or file of a system folder looks like test equipment but is not named as such."""
    parts = rel.split("/")
    if rel in PENDING_NAMES or any("/".join(parts[:i]) in PENDING_NAMES for i in range(1, len(parts))):
        return []
    if "testing" in parts[:-1] or "corpus" in parts[:-1]:
        return []
    name = parts[-1]
    if is_dir:
        if name in ("testing", "corpus") or not TEST_LIKE.search(name):
            return []
        return [f"{rel}/: test equipment lives in a testing/ folder (fuzz seeds in corpus/)"]
    stem = name.split(".", 1)[0]
    if not TEST_LIKE.search(stem) or re.search(r"_(test|bench|fuzz)$", stem):
        return []
    return [f"{rel}: test equipment is named *_test, *_bench or *_fuzz, or lives in a testing/ folder"]


def check_core(root, rel):
    """The bench's core includes only its own headers, the standards and the shared formats."""
    faults = []
    if is_test_equipment(rel):
        return faults
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and m.group(1) == '"' and "/" in m.group(2):
                head = m.group(2).split("/", 2)
                # The processor model is the one part the core runs on (its memory check).
                if head[0] == "emu" and head[1:2] not in (["core"], ["cpu"]) or head[0] in ("tools", "shell") + SYSTEM[1:]:
                    faults.append(f"{rel}:{number}: \"{m.group(2)}\": the bench's core includes no other part of it")
    return faults


def check_tree(root):
    faults = []
    for top in SYSTEM:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in dirnames + sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                faults += check_name(rel, name in dirnames)
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "emu", "core")):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE):
                faults += check_core(root, os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    for top in ("include",) + SYSTEM:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE):
                    rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                    faults += check_file(root, rel)
    return faults


def self_test():
    """The check must catch a stray include and pass the allowed ones."""
    import tempfile
    cases = [
        ("shell/core/A.cpp", '#include "emu/core/Machine.h"\n', True),
        ("shell/core/A.cpp", '#include "premem/core/Core.h"\n', True),
        ("shell/core/A.cpp", "#include <vector>\n", True),
        ("include/uefi/A.h", '#include "support/base/List.h"\n', True),
        ("shell/core/A.cpp", "#include <openssl/evp.h>\n", True),
        ("shell/core/A.cpp", '#include "support/base/List.h"\n#include "shell/core/X.h"\n#include "Gen.h"\n', False),
        ("shell/commands/x/A.cpp", '#include "shell/core/internal/ShellCore.h"\n', True),
        ("shell/commands/x/A.cpp", '#include "shell/core/Dispatch.h"\n', True),
        ("shell/commands/x/A.cpp", '#include "shell/core/CoreServices.h"\n#include "shell/core/CommandSet.h"\n'
         '#include "shell/core/library/ShellLib.h"\n#include "shell/commands/x/X.h"\n', False),
        ("shell/commands/x/A_test.cpp", '#include "shell/core/internal/ShellCore.h"\n', False),
        ("shell/core/A_test.cpp", '#include "emu/core/Machine.h"\n', False),
        ("shell/core/testing/F.h", '#include "emu/vm/TestMachine.h"\n', False),
        ("secureboot/A.cpp", "#include <openssl/evp.h>\n#include <cstdint>\n", False),
        ("support/cpu/OpsHost.cpp", "#include <dlfcn.h>\n", False),
        ("support/net/testimages/Ping.cpp", "", True),
        ("support/net/PingTestApp.cpp", "", True),
        ("support/net/testing/images/PingApp.cpp", "", False),
        ("support/net/corpus/empty", "", False),
        ("support/net/Ping_fuzz.cpp", "", False),
        ("emu/core/Machine.cpp", '#include "emu/runtime/Runtime.h"\n', True),
        ("emu/core/Machine.cpp", '#include "emu/core/internal/State.h"\n#include "uefi/Base.h"\n', False),
        ("emu/core/Machine_test.cpp", '#include "emu/runtime/Runtime.h"\n', False),
    ]
    ok = True
    for rel, text, stray in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(text)
            found = bool(check_tree(root))
            if found != stray:
                print(f"self-test: {rel} {text.strip()!r}: expected {'a fault' if stray else 'none'}")
                ok = False
    return ok


def main():
    if sys.argv[1:2] == ["--self-test"]:
        ok = self_test()
        print("self-test: " + ("1 passed, 0 failed" if ok else "0 passed, 1 failed"))
        return 0 if ok else 1
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check_tree(root)
    for fault in faults:
        print(fault)
    print(f"include walls: {len(faults)} stray include(s) or misnamed test equipment")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the deliverables list, the build and README.md agree.

cmake/deliverables.txt lists each deliverable (name, kind, directory, image). The build writes
every image it defines to images.txt (name, class, kind, directory); README.md's layout lists
the deliverables as a table of image, kind and directory. Each listed deliverable must be built
as one, nothing else may be built as one, test images of system folders must lie under a
testing/ folder, and the README's rows must be the list's, in its order.

Usage: check_deliverables.py ROOT IMAGES_TXT, or --self-test. Exit status 1 on a mismatch.
"""
import os
import re
import sys

SYSTEM = ("support", "shell", "setup", "secureboot", "network", "drivers", "premem", "configdb")
# Test images the shell still keeps outside a testing/ folder, until its folders move.
PENDING = {"ConsoleBench"}
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*([a-z_]+)\s*\|\s*`([^`]+?)/?`\s*\|\s*$")
HEADER = re.compile(r"^\|\s*image\s*\|\s*kind\s*\|\s*directory\s*\|\s*$")


def read_list(text):
    rows = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        name, kind, directory, image = line.split()
        rows.append((name, kind, directory, image))
    return rows


def read_readme(text):
    rows, inside = [], False
    for line in text.splitlines():
        if HEADER.match(line):
            inside = True
            continue
        if inside:
            if re.match(r"^\|[-| ]+\|$", line):
                continue
            m = ROW.match(line)
            if not m:
                break
            rows.append(m.groups())
    return rows


def read_images(text):
    return [tuple(line.split()) for line in text.splitlines() if line.strip()]


def check(listed, readme, images):
    faults = []
    wanted = [(image, kind, directory) for _, kind, directory, image in listed]
    if readme != wanted:
        faults.append(f"README.md lists {readme}, cmake/deliverables.txt {wanted}")
    built = {name: (kind, directory) for name, cls, kind, directory in images if cls == "deliverable"}
    for name, kind, directory, image in listed:
        if image.rsplit(".", 1)[0] != name:
            faults.append(f"{name}: image {image} is not named after it")
        if built.get(name) != (kind, directory):
            faults.append(f"{name}: listed as {kind} in {directory}, built as {built.get(name)}")
    names = {row[0] for row in listed}
    for name in built:
        if name not in names:
            faults.append(f"{name}: built as a deliverable but not listed")
    for name, cls, kind, directory in images:
        parts = directory.split("/")
        if cls == "test" and parts[0] in SYSTEM and "testing" not in parts and name not in PENDING:
            faults.append(f"{name}: a test image of {directory}, outside a testing/ folder")
    return faults


def self_test():
    listed = [("Shell", "application", "shell/core", "Shell.efi")]
    readme = [("Shell.efi", "application", "shell/core")]
    images = [("Shell", "deliverable", "application", "shell/core"), ("Probe", "test", "application", "tests/x")]
    cases = [
        ("agreeing", listed, readme, images, False),
        ("README without the row", listed, [], images, True),
        ("built elsewhere", listed, readme, [("Shell", "deliverable", "application", "shell/x")], True),
        ("unlisted deliverable", listed, readme, images + [("Extra", "deliverable", "peim", "premem/x")], True),
        ("test image in a system folder", listed, readme, images + [("T", "test", "application", "support/net/x")], True),
        ("test image under testing/", listed, readme, images + [("T", "test", "application", "support/net/testing")],
         False),
    ]
    ok = True
    for what, l, r, i, fault in cases:
        if bool(check(l, r, i)) != fault:
            print(f"self-test: {what}: expected {'a fault' if fault else 'none'}")
            ok = False
    # The README's own table is read as rows.
    text = "| image | kind | directory |\n|---|---|---|\n| `Shell.efi` | application | `shell/core/` |\n\nafter\n"
    if read_readme(text) != readme:
        print(f"self-test: README table read as {read_readme(text)}")
        ok = False
    return ok


def main():
    if sys.argv[1:2] == ["--self-test"]:
        ok = self_test()
        print("self-test: " + ("1 passed, 0 failed" if ok else "0 passed, 1 failed"))
        return 0 if ok else 1
    root, images_txt = sys.argv[1], sys.argv[2]
    with open(os.path.join(root, "cmake", "deliverables.txt")) as f:
        listed = read_list(f.read())
    with open(os.path.join(root, "README.md")) as f:
        readme = read_readme(f.read())
    with open(images_txt) as f:
        images = read_images(f.read())
    faults = check(listed, readme, images)
    for fault in faults:
        print(fault)
    print(f"deliverables: {len(listed)} listed, {len(faults)} mismatch(es)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

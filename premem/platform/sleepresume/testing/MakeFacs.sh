#!/bin/sh
# Writes the FACS fixtures of the resume tests into DIR: iasl's own FACS template, edited per
# fixture and compiled by iasl. Each line: name, 32-bit vector, S4BIOS flag, 64-bit-wake
# flag, 64-bit vector, version, OSPM 64-bit-wake flag.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
rm -f facs.asl
iasl -T FACS >/dev/null 2>&1
while read -r name v32 s4 w64 v64 version ospm; do
  sed -e "s/\(32 Firmware Waking Vector : \).*/\1$v32/" \
      -e "s/\(S4BIOS Support Present : \).*/\1$s4/" \
      -e "s/\(64-bit Wake Supported (V2) : \).*/\1$w64/" \
      -e "s/\(64 Firmware Waking Vector : \).*/\1$v64/" \
      -e "s/\(Version : \).*/\1$version/" \
      -e "s/\(64-bit Wake Env Required (V2) : \).*/\1$ospm/" facs.asl >"$name.asl"
  iasl -p "$name" "$name.asl" >/dev/null
done <<'LIST'
only32 00009000 0 0 0000000000000000 02 0
wake64 00009000 0 1 0000000012345000 02 1
wake64s4bios 00009000 1 1 0000000012345000 02 1
unasked64 00009000 0 1 0000000012345000 02 0
unasked64only 00000000 0 1 0000000012345000 02 0
version1 00009000 0 1 0000000012345000 01 1
novector 00000000 0 0 0000000000000000 02 0
LIST

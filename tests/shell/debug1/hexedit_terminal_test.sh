#!/bin/sh
# hexedit in a real terminal (a tmux pane of 80x25): a file and a disk block edited by typed
# digits and saved. The pane must show what the headless runs of the same keys show, and the
# bytes written must be the ones expected.
set -eu
VM=$1
PCI=$2
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
T=$(mktemp -d)
SOCK=hexedit-terminal-test-$$
. "$(dirname "$0")/../../../tools/testlib/tmux.sh"
disk() { head -c 2048 /dev/zero | tr '\0' '\021' > "$1"; }
# The headless screen after KEYS (typed after "fs0:" and "hexedit x.bin"), in FILE.
headless() {
  rm -rf "$T/h" && mkdir -p "$T/h"
  printf 'abcd' > "$T/h/x.bin"
  disk "$T/hdisk.img"
  "$VM" --fs "$T/h" --state "$T/hstate" --pci "$PCI" --disk "$T/hdisk.img" --keys "x
fs0:
hexedit x.bin
$1" --screen "$2" >/dev/null 2>&1 || fail "headless run failed"
}
same_screen() {
  pane | sed 's/ *$//' > "$T/pane.txt"
  while [ "$(wc -l < "$T/pane.txt")" -lt 25 ]; do echo >> "$T/pane.txt"; done
  sed 's/ *$//' "$1" > "$T/want.txt"
  while [ "$(wc -l < "$T/want.txt")" -lt 25 ]; do echo >> "$T/want.txt"; done
  diff "$T/want.txt" "$T/pane.txt" || fail "the pane differs from the headless screen $1"
}

headless "41" "$T/typed.txt"
headless "41{ctrl-s}{enter}" "$T/saved.txt"

mkdir -p "$T/vol"
printf 'abcd' > "$T/vol/x.bin"
disk "$T/disk.img"
tmux -L "$SOCK" new-session -d -s run -x 80 -y 25 \
  "$VM --fs $T/vol --state $T/state --pci $PCI --disk $T/disk.img 2>$T/err; echo LEFT; sleep 600"
wait_for "startup.nsh"
tmux -L "$SOCK" send-keys -t run x
wait_for "Shell>"
tmux -L "$SOCK" send-keys -t run "fs0:" Enter
wait_for 'FS0:\>'
tmux -L "$SOCK" send-keys -t run "hexedit x.bin" Enter
wait_for "UEFI HEXEDIT x.bin"
tmux -L "$SOCK" send-keys -t run "41"
wait_for "0 41 62 63 64"
same_screen "$T/typed.txt"
tmux -L "$SOCK" send-keys -t run C-s
wait_for "File to Save: [x.bin]"
tmux -L "$SOCK" send-keys -t run Enter
wait_for "1 Lines Wrote"
same_screen "$T/saved.txt"
tmux -L "$SOCK" send-keys -t run C-q
wait_for 'FS0:\>'
printf 'Abcd' > "$T/want"
cmp "$T/want" "$T/vol/x.bin" || fail "x.bin is not the bytes typed"

tmux -L "$SOCK" send-keys -t run "cls" Enter "hexedit -d blk0 1 1" Enter
wait_for "UEFI HEXEDIT blk0"
tmux -L "$SOCK" send-keys -t run "ff"
wait_for "0 FF 11 11"
tmux -L "$SOCK" send-keys -t run C-s
wait_for "Dangerous to save disk/mem buffer"
tmux -L "$SOCK" send-keys -t run y
sleep 0.5
tmux -L "$SOCK" send-keys -t run C-q
wait_for 'FS0:\>'
{ head -c 512 /dev/zero | tr '\0' '\021'; printf '\377'; head -c 1535 /dev/zero | tr '\0' '\021'; } > "$T/wantdisk"
cmp "$T/wantdisk" "$T/disk.img" || fail "the disk is not the bytes typed"
tmux -L "$SOCK" send-keys -t run "reset -s" Enter
wait_for LEFT
echo "hexedit in a terminal: ok"

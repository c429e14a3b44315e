#!/bin/sh
# edit in a real terminal (a tmux pane of 80x25): typed text, Ctrl-S and Enter, Ctrl-Q. The pane
# at two points must show what the headless runs of the same keys show, and the file written
# must be the bytes expected.
set -eu
VM=$1
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
command -v iconv >/dev/null || { echo "iconv is not installed"; exit 77; }
T=$(mktemp -d)
SOCK=edit-terminal-test-$$
. "$(dirname "$0")/../../../tools/testlib/tmux.sh"
# The headless screen after KEYS (typed after "fs0:" and "edit x.txt"), in FILE.
headless() {
  rm -rf "$T/h" && mkdir -p "$T/h"
  "$VM" --fs "$T/h" --state "$T/hstate" --keys "x
fs0:
edit x.txt
$1" --screen "$2" >/dev/null 2>&1 || fail "headless run failed"
}
# The pane as the headless screen file writes it: rows without trailing blanks, none dropped.
same_screen() {
  pane | sed 's/ *$//' > "$T/pane.txt"
  while [ "$(wc -l < "$T/pane.txt")" -lt 25 ]; do echo >> "$T/pane.txt"; done
  sed 's/ *$//' "$1" > "$T/want.txt"
  while [ "$(wc -l < "$T/want.txt")" -lt 25 ]; do echo >> "$T/want.txt"; done
  diff "$T/want.txt" "$T/pane.txt" || fail "the pane differs from the headless screen $1"
}

headless "Hello, terminal{enter}second line" "$T/typed.txt"
headless "Hello, terminal{enter}second line{ctrl-s}{enter}" "$T/saved.txt"

mkdir -p "$T/vol"
tmux -L "$SOCK" new-session -d -s run -x 80 -y 25 "$VM --fs $T/vol --state $T/state 2>$T/err; echo LEFT; sleep 600"
wait_for "startup.nsh"
tmux -L "$SOCK" send-keys -t run x
wait_for "Shell>"
tmux -L "$SOCK" send-keys -t run "fs0:" Enter
wait_for 'FS0:\>'
tmux -L "$SOCK" send-keys -t run "edit x.txt" Enter
wait_for "UEFI EDIT x.txt"
tmux -L "$SOCK" send-keys -t run "Hello, terminal" Enter "second line"
wait_for " 2,12 "
same_screen "$T/typed.txt"
tmux -L "$SOCK" send-keys -t run C-s
wait_for "File to Save: [x.txt]"
tmux -L "$SOCK" send-keys -t run Enter
wait_for "2 Lines Wrote"
same_screen "$T/saved.txt"
tmux -L "$SOCK" send-keys -t run C-q
wait_for 'FS0:\>'
printf 'Hello, terminal\r\nsecond line' | iconv -f UTF-8 -t UTF-16LE > "$T/body"
{ printf '\377\376'; cat "$T/body"; } > "$T/want"
cmp "$T/want" "$T/vol/x.txt" || fail "x.txt is not the text typed"
tmux -L "$SOCK" send-keys -t run "reset -s" Enter
wait_for LEFT
echo "edit in a terminal: ok"

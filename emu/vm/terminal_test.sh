#!/bin/sh
# vm on a real terminal (a tmux pane): a usable screen in a window smaller and larger than the
# text mode, a resize followed, and the terminal's settings the same after leaving by reset,
# by Ctrl-] and by a fatal signal.
set -eu
VM=$1
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
T=$(mktemp -d)
SOCK=vm-terminal-test-$$
. "$(dirname "$0")/../../tools/testlib/tmux.sh"
# Starts vm in a new pane of WIDTH x HEIGHT and waits for the shell's prompt.
start() {
  rm -f "$T/before" "$T/after" "$T/rc" "$T/pid"
  cat > "$T/pane.sh" <<INNER
stty -g > $T/before
sh -c 'echo \$\$ > $T/pid; exec $VM --state $T/state 2>$T/err'
echo \$? > $T/rc
stty -g > $T/after
echo LEFT
sleep 600
INNER
  tmux -L "$SOCK" new-session -d -s run -x "$1" -y "$2" "sh $T/pane.sh"
  wait_for "startup.nsh"
  tmux -L "$SOCK" send-keys -t run Enter  # past the countdown
  wait_for 'FS0:\>'
}
# Waits for vm to end; its status must be the one given and the settings as before.
finish() {
  wait_for LEFT
  [ "$(cat "$T/rc")" = "$1" ] || fail "exit status $(cat "$T/rc"), not $1"
  cmp -s "$T/before" "$T/after" || fail "terminal settings changed: $(cat "$T/before") -> $(cat "$T/after")"
  tmux -L "$SOCK" kill-session -t run
}

# 60x20: the part around the cursor and a line saying so; then 200x60: the whole screen.
start 60 20
wait_for "of 80x25 shown; enlarge the window"
tmux -L "$SOCK" send-keys -t run "ls" Enter
wait_for "README.txt"
tmux -L "$SOCK" resize-window -t run -x 200 -y 60
wait_gone "of 80x25 shown"
pane | grep -qF "UEFI Interactive Shell" || fail "the whole screen is not drawn at 200x60"
tmux -L "$SOCK" send-keys -t run "reset" Enter
finish 0

# 200x60 from the start: no notice; Ctrl-] leaves.
start 200 60
pane | grep -qF "of 80x25 shown" && fail "a notice in a window that holds the screen"
tmux -L "$SOCK" send-keys -t run C-]
finish 0

# Ended by a signal: the terminal is restored all the same.
start 80 25
kill -TERM "$(cat "$T/pid")"
finish 143

echo "1 passed, 0 failed"

# Shared by the shell scripts that drive vm in a tmux pane. Sourced after the script sets T (its
# scratch directory) and SOCK (its tmux server); the pane is the window named "run".
trap 'tmux -L "$SOCK" kill-server 2>/dev/null || true; rm -rf "$T"' EXIT

fail() {
  echo "FAIL: $*"
  tmux -L "$SOCK" capture-pane -p -t run 2>/dev/null || true
  cat "$T/err" 2>/dev/null || true
  exit 1
}
pane() { tmux -L "$SOCK" capture-pane -p -t run; }
# Waits up to 20 s for the text to be on the pane.
wait_for() {
  i=0
  while ! pane | grep -qF -- "$1"; do
    i=$((i + 1))
    [ $i -lt 200 ] || fail "never shown: $1"
    sleep 0.1
  done
}
# Waits up to 20 s for the text to leave the pane.
wait_gone() {
  i=0
  while pane | grep -qF -- "$1"; do
    i=$((i + 1))
    [ $i -lt 200 ] || fail "still shown: $1"
    sleep 0.1
  done
}

#!/usr/bin/env bash
# Runs a window test on a private X server and session bus; skips (77) only when the
# packages for that are missing.
set -euo pipefail
missing=()
for tool in xvfb-run xauth dbus-run-session; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "SKIP: the window test needs ${missing[*]} (packages xvfb, xauth, dbus)"
  exit 77
fi
# GTK, fontconfig and WebKit keep allocations for the life of the process on purpose;
# the leak check would report them, not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"

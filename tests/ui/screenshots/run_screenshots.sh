#!/usr/bin/env bash
# Runs the screenshot gallery (or another window program that saves PNGs to --out, such as the
# device end-to-end test) on a private X server: the xcb platform, no session bus, updates off,
# and a scratch folder for its APPDATA, HOME and temporary files, removed afterwards. Fails first
# when no Chinese font is installed (the texts would be boxes).
# Usage: run_screenshots.sh <gallery> <out folder> [gallery options]
# The X screen is 1920x1200 unless CORVALEN_SCREEN names another size (WxH). CORVALEN_WM names a
# window manager to run on it (openbox), so that windows get the frame and title bar a desktop
# gives them; the gallery then waits for it (--window-manager).
set -euo pipefail
gallery="$1"
out="$2"
shift 2

if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing (scripts/setup installs xvfb and xauth)" >&2
  exit 1
fi
if [ -z "$(fc-list ':lang=zh' family)" ]; then
  echo "no Chinese font is installed (scripts/setup installs fonts-noto-cjk)" >&2
  exit 1
fi

if [ -n "${CORVALEN_WM:-}" ] && ! command -v "$CORVALEN_WM" >/dev/null; then
  echo "$CORVALEN_WM is missing (scripts/setup installs openbox)" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/appdata" "$scratch/runtime" "$scratch/home" "$scratch/tmp" "$out"
chmod 700 "$scratch/runtime"

env -u DBUS_SESSION_BUS_ADDRESS -u SESSION_MANAGER -u WAYLAND_DISPLAY \
  -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  QT_QPA_PLATFORM=xcb CORVALEN_UPDATE_DISABLE=1 APPDATA="$scratch/appdata" XDG_RUNTIME_DIR="$scratch/runtime" \
  HOME="$scratch/home" TMPDIR="$scratch/tmp" \
  xvfb-run -a -s "-screen 0 ${CORVALEN_SCREEN:-1920x1200}x24" bash -c '
    # The window manager (when one is named) runs beside the program and ends with it.
    if [ -n "$1" ]; then "$1" >/dev/null 2>&1 & wm=$!; fi
    shift
    "$@"
    rc=$?
    if [ -n "${wm:-}" ]; then kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; fi
    exit $rc
  ' run "${CORVALEN_WM:-}" "$gallery" --out "$out" "$@"

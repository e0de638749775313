#!/usr/bin/env bash
# Runs the window's device end-to-end test on a private X server: the xcb platform, no session
# bus, updates off, the PNGs into the screenshot folder. The program itself takes its mount
# namespace and skips (77) when it may not. Usage: run_device_e2e.sh <program> <out folder>
set -euo pipefail
program="$1"
out="$2"
shift 2

if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing (scripts/setup installs xvfb and xauth)" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/runtime" "$out"
chmod 700 "$scratch/runtime"

env -u DBUS_SESSION_BUS_ADDRESS -u SESSION_MANAGER -u WAYLAND_DISPLAY \
  QT_QPA_PLATFORM=xcb CORVALEN_UPDATE_DISABLE=1 XDG_RUNTIME_DIR="$scratch/runtime" CORVALEN_SHOT_DIR="$out" \
  TZ=UTC xvfb-run -a -s "-screen 0 1920x1200x24" "$program" "$@"

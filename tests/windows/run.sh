#!/bin/sh
# Runs the Windows test program under wine64 in a new prefix (its own service
# manager and registry), then stops that prefix's wineserver and removes it.
set -eu
wine64=$1 wineserver=$2 exe=$3
work=$(mktemp -d)
cleanup() {
  WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/run"
cp "$exe" "$work/run/windows_test.exe"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine maps the Unix root to drive Z:.
winpath="Z:$(printf '%s' "$work/run" | tr / '\\')"
"$wine64" "$work/run/windows_test.exe" "$winpath"

#!/usr/bin/env bash
# A record location whose drive stops answering, through the running program:
# six cameras record there and a seventh to the healthy recordings folder,
# and the drive (a FUSE pass-through whose daemon is stopped) hangs for HANG
# seconds (45 by default). Runs the end-to-end test that checks it, with the
# longer hang, ROUNDS times (3 by default), and prints each round's figures:
# the share of the hang the healthy camera's rows cover, its skipped frames,
# and how many API answers came meanwhile.
#   bench/hung_drive.sh [path/to/e2e_test]   (default: the sanitizer build's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
test_binary=${1:-$root/build/sanitize/tests/e2e/e2e_test}
rounds=${ROUNDS:-3}
for round in $(seq 1 "$rounds"); do
  echo "round $round:"
  ORVANE_HANG_SECONDS=${HANG:-45} "$test_binary" --gtest_filter='HungDriveService.*' | grep -E '^hung drive:|OK|FAILED|SKIPPED'
done

#!/usr/bin/env bash
# The time-scaling library under Wine: with wineserver and the probe both under it,
# Sleep(30000) and one 30 s tick of a waitable timer each take about 0.3 real
# seconds at x100, while Windows' own clock in the probe sees 30 s go by. Without
# the library each would take 30 s, which the limit of 3 s catches.
# Run by ctest in the prefix that scripts/test-windows prepared:
#   timescale.sh PROBE-EXE
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine.sh
source "$here/wine.sh"
probe=$1
trap 'stop_wine; start_wineserver' EXIT

stop_wine
start_wineserver 100
failures=0
seconds() {  # OUTPUT-FILE PROBE-ARGUMENT: prints the real seconds the run took
  local start
  start=$(date +%s.%N)
  run_wine "$1" "$probe" "$2" || { echo "probe $2 failed: $(cat "$1")" >&2; failures=$((failures + 1)); }
  echo "$(date +%s.%N) - $start" | bc
}
out=$ZELVO_WINE_WORK/timescale-probe.out
seconds "$out" none >/dev/null  # Wine's own start-up, once, before anything is timed
base=$(seconds "$out" none)
for wait in sleep timer; do
  took=$(seconds "$out" $wait)
  waited=$(echo "$took - $base" | bc)
  seen=$(tr -d '\r' <"$out")
  printf '%-5s real %.2f s (%.2f s beyond starting Wine), by the probe'"'"'s clock %s ms\n' $wait "$took" "$waited" "$seen"
  if [ "$(echo "$waited > 3" | bc)" = 1 ]; then
    echo "FAILED: $wait was not sped up"; failures=$((failures + 1))
  fi
  if ! [ "${seen:-0}" -ge 29500 ] 2>/dev/null; then
    echo "FAILED: $wait ended well before 30 s had gone by on Windows' clock"; failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "timescale: sped up" || exit 1

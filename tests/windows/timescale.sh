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

# wineserver kills a process a faked second after its last Windows thread ended, 10 ms
# at x100, which a process run through qemu's emulator may still need to leave. The
# library waits in real time instead: a child still ending when it is killed keeps
# its own exit code, and one that does not end is killed once the grace is over.
killed() {  # CHILD-COMMAND: prints the child's exit code after a kill -9, and the real seconds
  local start code
  start=$(date +%s.%N)
  code=$(env LD_PRELOAD="$ZELVO_TIMESCALE_LIB" ZELVO_TIME_SCALE=100 bash -c '
    env -u LD_PRELOAD sh -c "$1" &
    child=$!
    kill -9 $child
    wait $child
    echo $?' killer "$1" 2>/dev/null)
  printf '%s %.1f\n' "$code" "$(echo "$(date +%s.%N) - $start" | bc)"
}
read -r code took < <(killed 'sleep 0.5; exit 3')
echo "a child ending 0.5 s after kill -9: exit $code after $took s"
[ "$code" = 3 ] || { echo "FAILED: the kill did not wait for a child still ending"; failures=$((failures + 1)); }
read -r code took < <(killed 'exec sleep 60')
echo "a child not ending after kill -9: exit $code after $took s"
if [ "$code" != 137 ] || [ "$(echo "$took >= 9.5 && $took < 30" | bc)" != 1 ]; then
  echo "FAILED: a child that does not end was not killed once the 10 s grace was over"; failures=$((failures + 1))
fi
[ $failures -eq 0 ] && echo "timescale: sped up, kills wait for a process still ending" || exit 1

# Shell helpers for the Windows tests under Wine, sourced by scripts/test-windows and
# by the script tests that ctest runs. The prefix and the Wine to use come from the
# environment that scripts/test-windows exports:
#   WINEPREFIX, WINESERVER, WINELOADER, ZELVO_WINE (the loader to start programs with)
#   ZELVO_WINE_WORK     this run's temporary folder
#   ZELVO_TIMESCALE_LIB the time-scaling library, named for LD_PRELOAD

# Every Wine process of this prefix is started with ZELVO_WINE_OWNER naming the
# prefix, which it hands on to whatever it starts; nothing else has it.
wine_owner() { echo "ZELVO_WINE_OWNER=$WINEPREFIX"; }

# The processes of this prefix's Wine: those whose environment has that mark.
wine_pids() {
  local environ pid mark
  mark=$(wine_owner)
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "$mark" && echo "$pid"
  done
}

# Stops them by their process ids, never by name: other prefixes may be running.
stop_wine() {
  local pids
  pids=$(wine_pids)
  [ -n "$pids" ] || return 0
  kill $pids 2>/dev/null
  for _ in $(seq 50); do
    pids=$(for p in $pids; do [ -e /proc/$p ] && echo $p; done)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  kill -9 $pids 2>/dev/null
}

# A persistent wineserver, in the background with its output in a file (a pipe
# would stay open as long as it lives). With a factor, it and every Wine process
# that run_wine starts after it run their clocks that much faster, all from one base
# time; nothing else of the caller's is sped up.
wine_time=(env)
start_wineserver() {  # [FACTOR]
  wine_time=(env)
  if [ -n "${1:-}" ]; then
    wine_time=(env "LD_PRELOAD=$ZELVO_TIMESCALE_LIB" "ZELVO_TIME_SCALE=$1" "ZELVO_TIME_BASE=$(date +%s)")
  fi
  "${wine_time[@]}" "$(wine_owner)" "$WINESERVER" -p >>"$ZELVO_WINE_WORK/wineserver.log" 2>&1 </dev/null &
  for _ in $(seq 100); do
    [ -n "$(wine_pids)" ] && return 0
    sleep 0.05
  done
}

# Wine's output always goes to a file, for the same reason.
run_wine() {  # OUTPUT-FILE PROGRAM ARGS...
  local out=$1
  shift
  "${wine_time[@]}" "$(wine_owner)" "$ZELVO_WINE" "$@" >"$out" 2>&1 </dev/null
}

# Windows always runs the Task Scheduler. In a new Wine prefix its service does not
# start ("Service request timeout", or "Service database locked") until Wine has been
# restarted once; then it does. Leaves Wine running at its own speed.
start_task_scheduler() {  # OUTPUT-FILE
  local attempt
  for attempt in 1 2 3; do
    stop_wine
    start_wineserver
    run_wine "$1" net start Schedule && return 0
    grep -q 'already running' "$1" && return 0
  done
  tr -d '\r' <"$1"
  return 1
}

# For what may be run twice to the same end (a query, an add with /f): under load a
# Wine program now and then fails to start, so it is tried up to three times.
run_wine_again() {  # OUTPUT-FILE PROGRAM ARGS...
  local attempt
  for attempt in 1 2 3; do
    run_wine "$@" && return 0
    sleep 1
  done
  return 1
}

# A registry query, asked again when Wine fails to run it: 0 with the answer in
# OUTPUT-FILE, 1 when the key or value is not there, 2 when it kept failing (its
# output still in the file).
reg_query_again() {  # OUTPUT-FILE reg query KEY ARGS...
  local attempt
  for attempt in 1 2 3; do
    run_wine "$@" && return 0
    grep -q 'Unable to find' "$1" && return 1
    sleep 1
  done
  return 2
}

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

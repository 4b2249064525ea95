# Sourced by the load scripts. cpu_ticks PID: the CPU ticks (user + system)
# of a process and its direct children (nginx's workers, the subshell of a
# coproc that runs a server).
cpu_ticks() {
  local total=0 p f
  for p in "$1" $(pgrep -P "$1" || true); do
    # A process that ended meanwhile counts nothing more.
    read -r -a f 2>/dev/null <"/proc/$p/stat" || continue
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

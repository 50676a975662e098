# Sourced by the attach benchmarks after bench-env.sh: starts the target
# program $target_program (in the build folder) pinned to the CPUs
# $target_cpus (a taskset list), reads its process id into $pid, and gives
# ask COMMAND (its answer after "ok", or exit 2) and its end at exit (the
# target told to exit, $work removed, the wineserver ended).
coproc TARGET { exec taskset -c "$target_cpus" wine "./$target_program" 2>/dev/null; }
ask() {
  local answer
  echo "$1" >&"${TARGET[1]}"
  read -r answer <&"${TARGET[0]}"
  answer=${answer%$'\r'}
  [ "${answer%% *}" = ok ] || { echo "target: $1 -> $answer" >&2; exit 2; }
  echo "${answer#ok}"
}
read -r _ pid <&"${TARGET[0]}"
pid=${pid%$'\r'}
finish() {
  echo exit >&"${TARGET[1]}" 2>/dev/null || true
  rm -rf "$work"
  wineserver -k 2>/dev/null || true
}
trap finish EXIT

# Sourced by the benchmarks: $work, a temporary folder, and $pids, the programs they start in the
# background; the programs are stopped and the folder removed when the benchmark ends.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

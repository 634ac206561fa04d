# Sourced by the benchmarks: $work, a temporary folder, $pids, the programs they start in the
# background, and $on_exit, commands to run at the end (network namespaces to remove, say); the
# programs are stopped, the commands run and the folder removed when the benchmark ends, however
# it ends.
work=$(mktemp -d)
pids=()
on_exit=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for c in "${on_exit[@]}"; do eval "$c" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_service VAR LOG DATA [serve options...]: the service ($service) on a free loopback port,
# its address in VAR (and with --metrics-listen, the metrics address in VAR_metrics), its log in
# LOG; stopped when the benchmark ends. $service_prefix (an array: taskset, say) runs it.
service_prefix=()
start_service() {
  local var=$1 log=$2 data=$3 out
  shift 3
  out=$(mktemp -p "$work")
  "${service_prefix[@]}" "$service" serve --data "$data" --listen 127.0.0.1:0 "$@" > "$out" 2> "$log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.1; done
  [[ -s $out ]] || { echo "the service did not start: $(tail -3 "$log")" >&2; exit 1; }
  printf -v "$var" '%s' "$(sed -n 's/^listening on //p' "$out")"
  local metrics
  metrics=$(sed -n 's/^metrics on //p' "$out")
  [[ -z $metrics ]] || printf -v "${var}_metrics" '%s' "$metrics"
}
# The bytes of every answer body the service behind a metrics address has sent so far.
sent_bytes() { curl -s "$1/metrics" | awk '/^orvo_sent_bytes_total/ {s += $2} END {printf "%.0f\n", s}'; }

# One AllocatePort + ReleasePort cycle on the 60,000-port pool, in process with Google Benchmark
# and the trace sent to a file, against the same statements through the bare C API. The two
# benchmarks run in separate processes, alternating; each figure is the mean time of one cycle.
cycle_row() {
  local name="one AllocatePort + ReleasePort cycle, 60,000 ports"
  if [ ! -x "$benchdir/port_cycle_bench" ]; then
    pending "$name" "<= 2x" "the port allocator lands with the deploy branch"
    return
  fi
  mkdir -p "$work/cycle"
  cycle_time() {  # cycle_time FILTER: nanoseconds per cycle
    "$benchdir/port_cycle_bench" "$work/cycle" --benchmark_filter="$1" --benchmark_min_time=2 \
      --benchmark_out="$work/cycle/$1.csv" --benchmark_out_format=csv >"$work/cycle/trace.txt" 2>/dev/null
    awk -F, -v f="BM_$1" '$1 ~ f { print $3 }' "$work/cycle/$1.csv"
  }
  : >"$work/cycle.ours"
  : >"$work/cycle.ref"
  for _ in $(seq "$runs"); do
    cycle_time OursCycle >>"$work/cycle.ours"
    cycle_time CApiCycle >>"$work/cycle.ref"
  done
  local o r q
  o="$(median "$work/cycle.ours")"
  r="$(median "$work/cycle.ref")"
  q="$(ratio "$o" "$r")"
  row "$name" "$(awk -v v="$o" 'BEGIN { printf "%.1f us", v / 1000 }')" \
    "$(awk -v v="$r" 'BEGIN { printf "%.1f us (C API)", v / 1000 }')" "${q}x" "<= 2x" \
    "$(at_most "$q" 2)"
}
cycle_row

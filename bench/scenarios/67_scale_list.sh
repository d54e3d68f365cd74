# `list` and `list --json` of 50,000 services, whole process pinned to two cores, against the
# sqlite3 shell and `sqlite3 -json` printing the same rows: the time (alternating runs), and the
# peak resident memory (/usr/bin/time -f %M).

source bench/routes_lib.sh

if placeholder list; then
  pending "list, 50,000 services" "<= 1.2x" "list lands with the deploy branch"
else
  ldir="$work/list-50k"
  mkdir -p "$ldir"
  printf 'database:\n  path: %s/list.db\n  trace: false\nport_pool:\n  start: 10000\n  end: 64999\n' \
    "$ldir" >"$ldir/config.yaml"
  "$bin" --config "$ldir/config.yaml" init >/dev/null 2>&1
  te_services "$ldir/list.db" 50000 10000
  l_cores="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"
  : >"$ldir/peak.ours"
  : >"$ldir/peak.ref"
  : >"$ldir/peak-json.ours"
  : >"$ldir/peak-json.ref"
  # l_timed PEAKFILE OUT COMMAND...: COMMAND pinned, its output into OUT, its peak into PEAKFILE.
  l_timed() {
    local peaks="$1" out="$2"
    shift 2
    taskset -c "$l_cores" /usr/bin/time -f %M -a -o "$peaks" "$@" >"$out" 2>/dev/null
  }
  l_ours() { l_timed "$ldir/peak.ours" "$ldir/ours.out" "$bin" --config "$ldir/config.yaml" list; }
  l_ref() {
    l_timed "$ldir/peak.ref" "$ldir/ref.out" sqlite3 "$ldir/list.db" \
      'SELECT * FROM services ORDER BY created_at DESC'
  }
  lj_ours() {
    l_timed "$ldir/peak-json.ours" "$ldir/ours.json" "$bin" --config "$ldir/config.yaml" list --json
  }
  lj_ref() {
    l_timed "$ldir/peak-json.ref" "$ldir/ref.json" sqlite3 -json "$ldir/list.db" \
      'SELECT * FROM services ORDER BY created_at DESC'
  }
  alternate list50k "$runs" l_ours l_ref
  alternate listjson50k "$runs" lj_ours lj_ref
  for kind in list50k listjson50k; do
    o="$(median "$work/$kind.ours")"
    r="$(median "$work/$kind.ref")"
    q="$(ratio "$o" "$r")"
    if [ "$kind" = list50k ]; then
      name="list, 50,000 services"
      ref="sqlite3 shell"
      po="$(median "$ldir/peak.ours")"
      pr="$(median "$ldir/peak.ref")"
    else
      name="list --json, 50,000 services"
      ref="sqlite3 -json"
      po="$(median "$ldir/peak-json.ours")"
      pr="$(median "$ldir/peak-json.ref")"
    fi
    row "$name" "${o} ms" "${r} ms ($ref)" "${q}x" "<= 1.2x" "$(at_most "$q" 1.2)"
    pq="$(ratio "$po" "$pr")"
    row "$name, peak memory" "$(awk -v k="$po" 'BEGIN { printf "%.1f MB", k / 1024 }')" \
      "$(awk -v k="$pr" 'BEGIN { printf "%.1f MB", k / 1024 }') ($ref)" "${pq}x" "<= 2x" \
      "$(at_most "$pq" 2)"
  done
fi

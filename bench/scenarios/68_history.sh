# The health history at 1,000 services x 7 days (one result a minute each, 10 M results, written
# by history_fill through the history's own write path): its size against the raw values (per
# result an 8-byte time, a 1-byte state code, the detail's bytes, a 4-byte latency); one
# service's 24 hours through GET /api/services/NAME/checks (curl's time of the request) against
# the sqlite3 shell reading the same rows along the same key as JSON (the whole process: it has
# to open the store); GET /api/history at 1,000, 10,000 and 50,000 services with 7 days of
# history beside GET /api/services of the same serve (a reply kept until the store commits), and
# its cost per service at 50,000 against 1,000 (the larger stores hold a result every 25 minutes:
# the bars come from runs of one state, whose number does not depend on how often a service is
# checked). Health rounds off.

source bench/routes_lib.sh

hs_serve() {  # DIR N INTERVAL: a store of N services with 7 days of history; serve's port in $hs_port
  mkdir -p "$1"
  hs_port="$(free_port)"
  none_config "$1" "$hs_port"
  "$bin" --config "$1/config.yaml" init >/dev/null 2>&1
  te_services "$1/serve.db" "$2" 10000
  "$benchdir/history_fill" "$1/serve.db" 7 "$3" >"$1/fill.out"
  "$bin" --config "$1/config.yaml" serve >"$1/serve.out" 2>"$1/serve.err" &
  hs_pid=$!
  pids+=("$hs_pid")
  wait_http "http://127.0.0.1:$hs_port/api/stats" 120
}


if [ -x "$benchdir/history_fill" ]; then
  hsdir="$work/history-1k"
  hs_serve "$hsdir" 1000 60
  port_1k="$hs_port"
  read -r hs_results hs_raw <"$hsdir/fill.out"
  hs_bytes="$(sqlite3 "$hsdir/serve.db" \
    "SELECT sum(pgsize) FROM dbstat WHERE name IN ('health_results', 'health_runs', 'health_states')")"
  hs_ratio="$(ratio "$hs_bytes" "$hs_raw")"
  row "history size, 1,000 services x 7 days ($hs_results results)" \
    "$(awk -v b="$hs_bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }')" \
    "$(awk -v b="$hs_raw" 'BEGIN { printf "%.1f MB (raw values)", b / 1e6 }')" \
    "${hs_ratio}x" "<= 2x" "$(at_most "$hs_ratio" 2)"

  # One service in the middle of the key range.
  hs_id="$(sqlite3 "$hsdir/serve.db" "SELECT id FROM services WHERE name = 'svc500'")"
  hs_since=$(($(date +%s) - 86400))
  hs_api() { te_poll "http://127.0.0.1:$port_1k/api/services/svc500/checks?hours=24" | cut -d' ' -f1; }
  hs_shell() {
    sqlite3 -json "$hsdir/serve.db" "SELECT r.checked_at, r.checked_ns, r.utc_offset, s.name AS state, \
r.detail, r.latency_ms FROM health_results r JOIN health_states s ON s.code = r.state \
WHERE r.service_id = $hs_id AND r.checked_at >= $hs_since ORDER BY r.checked_at, r.checked_ns, r.seq" \
      >/dev/null
  }
  hs_api >/dev/null && hs_shell  # warm
  : >"$work/history-24h.ours"
  : >"$work/history-24h.ref"
  for _ in $(seq $((runs * 4))); do
    hs_api >>"$work/history-24h.ours"
    elapsed_ms hs_shell >>"$work/history-24h.ref"
  done
  ours="$(median "$work/history-24h.ours")"
  ref="$(median "$work/history-24h.ref")"
  r="$(ratio "$ours" "$ref")"
  row "one service's 24 h (1,440 results), 1,000 services x 7 days" "${ours} ms" \
    "${ref} ms (sqlite3 shell, same key)" "${r}x" "<= 1.2x" "$(at_most "$r" 1.2)"

  for size in 1000 10000 50000; do
    if [ "$size" = 1000 ]; then
      port="$port_1k"
    else
      kill "$hs_pid" 2>/dev/null || true  # the previous store's serve
      hs_serve "$work/history-$size" "$size" 1500
      port="$hs_port"
    fi
    : >"$work/days-$size.ours"
    : >"$work/days-$size.ref"
    te_poll "http://127.0.0.1:$port/api/history" >/dev/null  # warm
    te_poll "http://127.0.0.1:$port/api/services" >/dev/null
    for _ in $(seq "$runs"); do
      te_poll "http://127.0.0.1:$port/api/history" | cut -d' ' -f1 >>"$work/days-$size.ours"
      te_poll "http://127.0.0.1:$port/api/services" | cut -d' ' -f1 >>"$work/days-$size.ref"
    done
    ours="$(median "$work/days-$size.ours")"
    ref="$(median "$work/days-$size.ref")"
    [ "$size" = 1000 ] && days_1k="$ours"
    row "GET /api/history, $size services x 7 days" "${ours} ms" \
      "${ref} ms (GET /api/services, kept)" "$(ratio "$ours" "$ref")x" "-" "-"
  done
  per="$(awk -v a="$ours" -v b="$days_1k" 'BEGIN { printf "%.2f", (a / 50) / b }')"
  row "GET /api/history per service, 50,000 against 1,000" "$(awk -v a="$ours" 'BEGIN { printf "%.1f us", a * 1000 / 50000 }')" \
    "$(awk -v b="$days_1k" 'BEGIN { printf "%.1f us", b * 1000 / 1000 }')" "${per}x" "<= 1.5x" "$(at_most "$per" 1.5)"
else
  pending "history size, 1,000 services x 7 days" "<= 2x" "history_fill not built"
fi

# The landing page (GET / and what it fetches) in headless Chromium at 1,000, 10,000 and 50,000
# services with 7 days of history (bench/landing_page.js): from the navigation until every row
# shows its history, against the same page and the replies it fetched saved as files and served
# by nginx; the HTTP requests of one view. `serve` pinned to two cores, health rounds off.
# The history is written straight into the history's tables with SQL: one check per service
# every half hour for 7 days (336 rows a service, one in each of the page's 48 slots of the last
# day), and the runs of one state they make. Needs chromium, nginx and
# tests/console/node_modules (npm ci there).

if [ ! -x /usr/bin/chromium ] || [ ! -d tests/console/node_modules/puppeteer-core ]; then
  pending "landing page, 1,000 / 10,000 / 50,000 services" "<= 1.5x" \
    "needs chromium and npm ci in tests/console"
else
  source bench/routes_lib.sh
  lp_cores="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"
  for lp_n in ${LANDING_SIZES:-1000 10000 50000}; do
    lpdir="$work/landing-$lp_n"
    mkdir -p "$lpdir/www/api"
    lp_port="$(free_port)"
    none_config "$lpdir" "$lp_port"
    "$bin" --config "$lpdir/config.yaml" init >/dev/null 2>&1
    te_services "$lpdir/serve.db" "$lp_n" 10000
    taskset -c "$lp_cores" "$bin" --config "$lpdir/config.yaml" serve \
      >"$lpdir/serve.out" 2>"$lpdir/serve.err" &
    lp_pid=$!
    pids+=("$lp_pid")
    wait_http "http://127.0.0.1:$lp_port/api/stats" 120
    # The first GET /api/history makes the history's tables as serve keeps them.
    curl -fsS -o /dev/null "http://127.0.0.1:$lp_port/api/history"
    lp_start=$(date +%s%N)
    lp_now="$(date +%s)"
    lp_offset="$(date +%z | awk '{ s = substr($0, 1, 1) == "-" ? -1 : 1; print s * (substr($0, 2, 2) * 3600 + substr($0, 4, 2) * 60) }')"
    sqlite3 "$lpdir/serve.db" <<SQL
BEGIN;
INSERT INTO health_states (code, name) VALUES (0, 'running'), (1, 'app_down');
INSERT INTO health_results (service_id, checked_at, checked_ns, seq, state, detail, latency_ms, utc_offset)
  WITH RECURSIVE slot(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM slot WHERE k < 335)
  SELECT s.id, $lp_now - (k * 1800 + 600 + s.id % 600), 0, 0,
         CASE WHEN (k + s.id) % 97 = 0 THEN 1 ELSE 0 END,
         CASE WHEN (k + s.id) % 97 = 0 THEN 'connection refused' ELSE '' END,
         12, $lp_offset
  FROM slot, services s ORDER BY s.id, k DESC;
-- A service's results are 1800 s apart, so each run of one state is one run.
INSERT INTO health_runs (service_id, first_at, first_ns, first_seq, last_at, last_ns, last_seq,
                         last_offset, state, detail)
  SELECT service_id, min(checked_at), 0, 0, max(checked_at), 0, 0, $lp_offset, state, max(detail)
  FROM (SELECT service_id, checked_at, state, detail,
               row_number() OVER (PARTITION BY service_id ORDER BY checked_at) -
               row_number() OVER (PARTITION BY service_id, state ORDER BY checked_at) AS island
        FROM health_results)
  GROUP BY service_id, state, island;
UPDATE services SET f_rpc_status = 'running',
  last_check = strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime', '-600 seconds') || '$(date +%:z)';
COMMIT;
SQL
    lp_fill_s="$(awk -v ns=$(($(date +%s%N) - lp_start)) 'BEGIN { printf "%.0f", ns / 1e9 }')"
    lp_size_mb="$(($(stat -c %s "$lpdir/serve.db") / 1048576))"
    # The floor's files: the page and the three replies it fetches, as serve gives them now.
    curl -fsS -o "$lpdir/www/index.html" "http://127.0.0.1:$lp_port/"
    for path in stats services history; do
      curl -fsS -o "$lpdir/www/api/$path" "http://127.0.0.1:$lp_port/api/$path"
    done
    static_nginx "$lpdir/nginx" "$lpdir/www" index.html
    lp_nginx_pid="${pids[-1]}"
    lp_result="$(LANDING_URL="http://127.0.0.1:$lp_port/" STATIC_URL="http://127.0.0.1:$nginx_port/" \
      SERVICES="$lp_n" RUNS="$runs" node bench/landing_page.js)"
    read -r lp_ms lp_floor lp_requests lp_floor_requests lp_rows < <(python3 -c 'import json, sys
d = json.loads(sys.argv[1])
print(*[("-" if d[k] is None else round(d[k])) for k in ("ms", "floor", "requests", "floorRequests", "rows")])' "$lp_result")
    lp_label="$(echo "$lp_n" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')"
    if [ "$lp_ms" = - ] || [ "$lp_floor" = - ]; then
      row "landing page, $lp_label services x 7 days of history ($lp_requests requests a view, $lp_rows rows with history)" \
        "${lp_ms} ms" "${lp_floor} ms (static files from nginx)" "-" "<= 1.5x, <= 5 requests" \
        "NO: not drawn within 600 s"
    else
      lp_ratio="$(ratio "$lp_ms" "$lp_floor")"
      row "landing page, $lp_label services x 7 days of history ($lp_requests requests a view, $lp_rows rows with history)" \
        "${lp_ms} ms" "${lp_floor} ms (static files from nginx, $lp_floor_requests requests)" "${lp_ratio}x" \
        "<= 1.5x, <= 5 requests, every row" \
        "$(awk -v r="$lp_ratio" -v q="$lp_requests" -v s="$lp_rows" -v n="$lp_n" \
          'BEGIN { print (r <= 1.5 && q <= 5 && s == n) ? "yes" : "NO" }')"
    fi
    row "landing page, $lp_label services: filling 7 days of history ($((lp_n * 336)) rows)" \
      "${lp_fill_s} s, ${lp_size_mb} MB" "-" "-" "-" "-"
    kill "$lp_pid" "$lp_nginx_pid" 2>/dev/null || true
    wait "$lp_pid" "$lp_nginx_pid" 2>/dev/null || true
    rm -rf "$lpdir"
  done
fi

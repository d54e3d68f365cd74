# One scrape of GET /metrics at 10,000 services, every one of them checked, against GET /api/stats
# on the same serve: an unchanged scrape reads the pool's counts and the services it kept (the
# store's change counter says nothing was committed), so it should cost no more than the counts.
# The first scrape after a commit reads every service again; it is shown beside the floor too.
# Health rounds off (health.interval 0): the states are stored as a round leaves them.

source bench/routes_lib.sh

mdir="$work/metrics"
mkdir -p "$mdir"
m_port="$(free_port)"
none_config "$mdir" "$m_port" "metrics: true"
"$bin" --config "$mdir/config.yaml" init >/dev/null 2>&1
te_services "$mdir/serve.db" 10000 10000
sqlite3 "$mdir/serve.db" "UPDATE services SET f_rpc_status = CASE id % 3 WHEN 0 THEN 'running' \
  WHEN 1 THEN 'tunnel_down' ELSE 'app_down' END, last_check = '$(date '+%Y-%m-%d %H:%M:%S%:z')'"
"$bin" --config "$mdir/config.yaml" serve >"$mdir/serve.out" 2>"$mdir/serve.err" &
pids+=($!)
wait_http "http://127.0.0.1:$m_port/api/stats" 120
: >"$mdir/stats"
: >"$mdir/scrape"
: >"$mdir/fresh"
for _ in $(seq "$runs"); do
  for _ in $(seq 20); do
    te_poll "http://127.0.0.1:$m_port/api/stats" | cut -d' ' -f1 >>"$mdir/stats"
    te_poll "http://127.0.0.1:$m_port/metrics" | cut -d' ' -f1 >>"$mdir/scrape"
  done
  for _ in $(seq 3); do
    sqlite3 "$mdir/serve.db" "UPDATE services SET local_port = 16161 - local_port WHERE id = 1"
    te_poll "http://127.0.0.1:$m_port/metrics" | cut -d' ' -f1 >>"$mdir/fresh"
  done
done
stats_ms="$(median "$mdir/stats")"
scrape_ms="$(median "$mdir/scrape")"
fresh_ms="$(median "$mdir/fresh")"
m_ratio="$(ratio "$scrape_ms" "$stats_ms")"
row "GET /metrics, 10,000 services, unchanged store" "${scrape_ms} ms" \
  "${stats_ms} ms (GET /api/stats)" "${m_ratio}x" "<= 1x" "$(at_most "$m_ratio" 1)"
f_ratio="$(ratio "$fresh_ms" "$stats_ms")"
row "GET /metrics, 10,000 services, after a commit" "${fresh_ms} ms" \
  "${stats_ms} ms (GET /api/stats)" "${f_ratio}x" "-" "shown"

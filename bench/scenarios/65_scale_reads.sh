# The read API at 50,000 services against the same requests at 1,000: GET /api/stats counts in
# the store, so its time hardly grows with the services; an unchanged poll of GET /api/traefik
# (If-None-Match, 304) against the full one at 50,000. Health rounds off (health.interval 0).

source bench/routes_lib.sh

sr_serve() {  # DIR N: serve on a database of N services; its port in $sr_port
  mkdir -p "$1"
  sr_port="$(free_port)"
  cat >"$1/config.yaml" <<CONFIG
database:
  path: $1/serve.db
  trace: false
port_pool:
  start: 10000
  end: 64999
traefik:
  provider: none
  host_ip: 127.0.0.1
server:
  host: 127.0.0.1
  port: $sr_port
health:
  interval: 0
CONFIG
  "$bin" --config "$1/config.yaml" init >/dev/null 2>&1
  te_services "$1/serve.db" "$2" 10000
  "$bin" --config "$1/config.yaml" serve >"$1/serve.out" 2>"$1/serve.err" &
  pids+=($!)
  wait_http "http://127.0.0.1:$sr_port/api/stats" 120
}

sr_serve "$work/reads-1k" 1000
small_port="$sr_port"
sr_serve "$work/reads-50k" 50000
large_port="$sr_port"
srdir="$work/reads-50k"
: >"$srdir/stats-small"
: >"$srdir/stats-large"
: >"$srdir/full"
: >"$srdir/unchanged"
for _ in $(seq "$runs"); do
  for _ in $(seq 20); do
    te_poll "http://127.0.0.1:$small_port/api/stats" | cut -d' ' -f1 >>"$srdir/stats-small"
    te_poll "http://127.0.0.1:$large_port/api/stats" | cut -d' ' -f1 >>"$srdir/stats-large"
  done
  for _ in $(seq 5); do
    # A commit before the full poll, so that it is built afresh as after any change.
    sqlite3 "$srdir/serve.db" "UPDATE services SET local_port = 16161 - local_port WHERE id = 1"
    te_poll "http://127.0.0.1:$large_port/api/traefik" | cut -d' ' -f1 >>"$srdir/full"
    tag="$(curl -fsS -D - -o /dev/null "http://127.0.0.1:$large_port/api/traefik" |
      awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }')"
    te_poll "http://127.0.0.1:$large_port/api/traefik" "If-None-Match: $tag" |
      cut -d' ' -f1 >>"$srdir/unchanged"
  done
done
small_ms="$(median "$srdir/stats-small")"
large_ms="$(median "$srdir/stats-large")"
st_ratio="$(ratio "$large_ms" "$small_ms")"
row "GET /api/stats, 50,000 services" "${large_ms} ms" "${small_ms} ms (1,000 services)" \
  "${st_ratio}x" "<= 1.5x" "$(at_most "$st_ratio" 1.5)"
full_ms="$(median "$srdir/full")"
unchanged_ms="$(median "$srdir/unchanged")"
un_ratio="$(ratio "$unchanged_ms" "$full_ms")"
row "GET /api/traefik unchanged (304), 50,000 services" "${unchanged_ms} ms" \
  "${full_ms} ms (the full poll)" "${un_ratio}x" "<= 0.05x" "$(at_most "$un_ratio" 0.05)"

# GET /api/traefik on a database of 10,000 services: one poll (time and body size) against
# GET /api/services of the same database, and an unchanged poll (If-None-Match, 304) against the
# full one. Traefik's HTTP provider polls every 5 s: the time of one poll over 5 s is the share of
# one core that an edge costs.

source bench/routes_lib.sh

tedir="$work/traefik-endpoint"
mkdir -p "$tedir"
teport="$(free_port)"
cat >"$tedir/config.yaml" <<CONFIG
database:
  path: $tedir/serve.db
port_pool:
  start: 10000
  end: 29999
traefik:
  provider: none
  host_ip: 127.0.0.1
server:
  host: 127.0.0.1
  port: $teport
# No health rounds: a round over the 10,000 services could land inside a poll.
health:
  interval: 0
CONFIG
"$bin" --config "$tedir/config.yaml" init >/dev/null 2>&1
te_services "$tedir/serve.db" 10000 10000
"$bin" --config "$tedir/config.yaml" serve >"$tedir/serve.out" 2>"$tedir/serve.err" &
pids+=($!)
wait_http "http://127.0.0.1:$teport/api/stats"

if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$teport/api/traefik")" != 200 ]; then
  pending "GET /api/traefik, 10,000 services, one poll" "<= 1x" "GET /api/traefik is not served"
else
  tag="$(curl -fsS -D - -o /dev/null "http://127.0.0.1:$teport/api/traefik" |
    awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }')"
  : >"$tedir/full"
  : >"$tedir/services"
  : >"$tedir/unchanged"
  for _ in $(seq "$runs"); do
    for _ in $(seq 10); do
      te_poll "http://127.0.0.1:$teport/api/traefik" >>"$tedir/full"
      te_poll "http://127.0.0.1:$teport/api/services" >>"$tedir/services"
      te_poll "http://127.0.0.1:$teport/api/traefik" "If-None-Match: $tag" >>"$tedir/unchanged"
    done
  done
  cut -d' ' -f1 "$tedir/full" >"$tedir/full.ms"
  cut -d' ' -f1 "$tedir/services" >"$tedir/services.ms"
  cut -d' ' -f1 "$tedir/unchanged" >"$tedir/unchanged.ms"
  full_ms="$(median "$tedir/full.ms")"
  services_ms="$(median "$tedir/services.ms")"
  unchanged_ms="$(median "$tedir/unchanged.ms")"
  full_kb="$(awk 'NR == 1 { printf "%.0f", $2 / 1024 }' "$tedir/full")"
  services_kb="$(awk 'NR == 1 { printf "%.0f", $2 / 1024 }' "$tedir/services")"
  te_ratio="$(ratio "$full_ms" "$services_ms")"
  share="$(awk -v ms="$full_ms" 'BEGIN { printf "%.1f%%", ms / 5000 * 100 }')"
  row "GET /api/traefik, 10,000 services, one poll" "${full_ms} ms, ${full_kb} kB (${share} of a core at 5 s)" \
    "${services_ms} ms, ${services_kb} kB (GET /api/services)" "${te_ratio}x" "<= 1x" \
    "$(at_most "$te_ratio" 1)"
  un_ratio="$(ratio "$unchanged_ms" "$full_ms")"
  row "GET /api/traefik unchanged (If-None-Match: 304), 10,000 services" "${unchanged_ms} ms, 0 kB" \
    "${full_ms} ms (the full poll)" "${un_ratio}x" "<= 1x" "$(at_most "$un_ratio" 1)"
fi

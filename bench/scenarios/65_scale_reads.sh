# The read API at 50,000 services, curl one request at a time, health rounds off
# (health.interval 0), `serve` pinned to two cores:
# - GET /api/stats, GET /api/services and GET /api/traefik against nginx serving the same bytes
#   from a file. Replies are kept until the store commits (internal/web/store_cache.h), so each is
#   measured twice: a poll while nothing changed (the kept reply: what the target rows use) and
#   the first poll after a commit (built from the store).
# - GET /api/stats at 50,000 against the same at 1,000 services, both kept replies; the first
#   after a commit against the sqlite3 shell running its three counts.
# - the first GET /api/services and GET /api/traefik after a commit against `sqlite3 -json`
#   printing the rows they are built from.
# - an unchanged poll of GET /api/traefik (If-None-Match, 304) against the full one.
# - `serve`'s resident memory idle at 1,000 and at 50,000 services.

source bench/routes_lib.sh

# Two cores of those this run may use: the last two of its affinity.
sr_cores="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"

sr_serve() {  # DIR N: serve on a database of N services; its port in $sr_port, its pid in $sr_pid
  mkdir -p "$1"
  sr_port="$(free_port)"
  none_config "$1" "$sr_port"
  "$bin" --config "$1/config.yaml" init >/dev/null 2>&1
  te_services "$1/serve.db" "$2" 10000
  taskset -c "$sr_cores" "$bin" --config "$1/config.yaml" serve >"$1/serve.out" 2>"$1/serve.err" &
  sr_pid=$!
  pids+=("$sr_pid")
  wait_http "http://127.0.0.1:$sr_port/api/stats" 120
}

# sr_commit DB: a commit that changes nothing the replies show in substance (one port moved and
# back would be two; this flips one service's local port between two values).
sr_commit() { sqlite3 "$1" "UPDATE services SET local_port = 16161 - local_port WHERE id = 1"; }

# sr_polls URL OUT COUNT: COUNT polls of URL while nothing changes, their times (ms) into OUT.
sr_polls() {
  for _ in $(seq "$3"); do te_poll "$1" | cut -d' ' -f1 >>"$2"; done
}

# sr_sqlite_ms OUT ARGS...: the time (ms) of the sqlite3 shell with ARGS, pinned as serve is
# and printing to /dev/null as curl does, into OUT.
sr_sqlite() { taskset -c "$sr_cores" sqlite3 "$@" >/dev/null 2>&1; }
sr_sqlite_ms() {
  local out="$1"
  shift
  elapsed_ms sr_sqlite "$@" >>"$out"
}

sr_serve "$work/reads-1k" 1000
small_port="$sr_port"
small_pid="$sr_pid"
sr_serve "$work/reads-50k" 50000
large_port="$sr_port"
large_pid="$sr_pid"
srdir="$work/reads-50k"
sleep 2
small_idle_kb="$(rss_kb "$small_pid")"
large_idle_kb="$(rss_kb "$large_pid")"

# The floor: the replies as files, served by nginx with sendfile.
mkdir -p "$srdir/www/api"
for path in stats services traefik; do
  curl -fsS -o "$srdir/www/api/$path" "http://127.0.0.1:$large_port/api/$path"
done
static_nginx "$srdir/nginx" "$srdir/www" api/stats
sr_nginx="$nginx_port"

for f in stats-small stats-large stats-nginx stats-fresh stats-sqlite services services-nginx \
  services-fresh services-sqlite traefik traefik-nginx traefik-fresh traefik-sqlite full unchanged; do
  : >"$srdir/$f"
done
sr_db="$srdir/serve.db"
for _ in $(seq "$runs"); do
  sr_polls "http://127.0.0.1:$small_port/api/stats" "$srdir/stats-small" 10
  sr_polls "http://127.0.0.1:$large_port/api/stats" "$srdir/stats-large" 10
  sr_polls "http://127.0.0.1:$sr_nginx/api/stats" "$srdir/stats-nginx" 10
  for path in services traefik; do
    sr_polls "http://127.0.0.1:$large_port/api/$path" "$srdir/$path" 3
    sr_polls "http://127.0.0.1:$sr_nginx/api/$path" "$srdir/$path-nginx" 3
  done
  for _ in $(seq 3); do
    sr_commit "$sr_db"
    te_poll "http://127.0.0.1:$large_port/api/stats" | cut -d' ' -f1 >>"$srdir/stats-fresh"
    sr_sqlite_ms "$srdir/stats-sqlite" "$sr_db" "SELECT status, count(*) FROM ports GROUP BY status" \
      "SELECT count(*) FROM services" "SELECT count(*) FROM services WHERE status = 'active'"
    sr_commit "$sr_db"
    te_poll "http://127.0.0.1:$large_port/api/services" | cut -d' ' -f1 >>"$srdir/services-fresh"
    sr_sqlite_ms "$srdir/services-sqlite" -json "$sr_db" "SELECT * FROM services ORDER BY created_at DESC"
    sr_commit "$sr_db"
    te_poll "http://127.0.0.1:$large_port/api/traefik" | cut -d' ' -f1 >>"$srdir/traefik-fresh"
    sr_sqlite_ms "$srdir/traefik-sqlite" -json "$sr_db" \
      "SELECT name, domain, remote_port FROM services ORDER BY created_at DESC"
  done
  for _ in $(seq 5); do
    # A commit before the full poll, so that it is built afresh as after any change.
    sr_commit "$sr_db"
    te_poll "http://127.0.0.1:$large_port/api/traefik" | cut -d' ' -f1 >>"$srdir/full"
    tag="$(curl -fsS -D - -o /dev/null "http://127.0.0.1:$large_port/api/traefik" |
      awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }')"
    te_poll "http://127.0.0.1:$large_port/api/traefik" "If-None-Match: $tag" |
      cut -d' ' -f1 >>"$srdir/unchanged"
  done
done

small_ms="$(median "$srdir/stats-small")"
large_ms="$(median "$srdir/stats-large")"
nginx_ms="$(median "$srdir/stats-nginx")"
st_ratio="$(ratio "$large_ms" "$small_ms")"
row "GET /api/stats, 50,000 services (kept reply)" "${large_ms} ms" "${small_ms} ms (1,000 services)" \
  "${st_ratio}x" "<= 1.5x" "$(at_most "$st_ratio" 1.5)"
st_nginx="$(ratio "$large_ms" "$nginx_ms")"
row "GET /api/stats, 50,000 services (kept reply), against nginx" "${large_ms} ms" \
  "${nginx_ms} ms (nginx, the same $(stat -c %s "$srdir/www/api/stats") bytes)" "${st_nginx}x" "<= 3x" \
  "$(at_most "$st_nginx" 3)"
fresh_ms="$(median "$srdir/stats-fresh")"
fresh_sql="$(median "$srdir/stats-sqlite")"
row "GET /api/stats, 50,000 services, first after a commit" "${fresh_ms} ms" \
  "${fresh_sql} ms (sqlite3 shell, its three counts; nginx ${nginx_ms} ms)" \
  "$(ratio "$fresh_ms" "$fresh_sql")x" "-" "$(ratio "$fresh_ms" "$nginx_ms")x nginx"
for path in services traefik; do
  kept="$(median "$srdir/$path")"
  ng="$(median "$srdir/$path-nginx")"
  fresh="$(median "$srdir/$path-fresh")"
  sql="$(median "$srdir/$path-sqlite")"
  bytes="$(stat -c %s "$srdir/www/api/$path")"
  r="$(ratio "$kept" "$ng")"
  row "GET /api/$path, 50,000 services (kept reply)" "${kept} ms" \
    "${ng} ms (nginx, the same $((bytes / 1024)) kB)" "${r}x" "<= 3x" "$(at_most "$r" 3)"
  r="$(ratio "$fresh" "$sql")"
  row "GET /api/$path, 50,000 services, first after a commit" "${fresh} ms" \
    "${sql} ms (sqlite3 -json of its rows)" "${r}x" "<= 1x" "$(at_most "$r" 1)"
done
full_ms="$(median "$srdir/full")"
unchanged_ms="$(median "$srdir/unchanged")"
un_ratio="$(ratio "$unchanged_ms" "$full_ms")"
row "GET /api/traefik unchanged (304), 50,000 services" "${unchanged_ms} ms" \
  "${full_ms} ms (the full poll)" "${un_ratio}x" "<= 0.05x" "$(at_most "$un_ratio" 0.05)"
row "serve resident memory idle, 1,000 / 50,000 services, pinned to $sr_cores" \
  "$(awk -v a="$small_idle_kb" -v b="$large_idle_kb" 'BEGIN { printf "%.1f MB / %.1f MB", a / 1024, b / 1024 }')" \
  "-" "-" "<= 16 MB" \
  "$(awk -v a="$small_idle_kb" -v b="$large_idle_kb" 'BEGIN { print (a <= 16384 && b <= 16384) ? "yes" : "NO" }')"
# The next rows measure without these.
kill "$small_pid" "$large_pid" 2>/dev/null || true
wait "$small_pid" "$large_pid" 2>/dev/null || true

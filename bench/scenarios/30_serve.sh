# The rows that need a running `serve`: GET /api/stats against the five statements through the
# bare C API; GET /download/tunnelsmith of a 50 MB file against nginx with sendfile; resident
# memory idle, with 200 open keep-alive connections and with as many as server.max_connections.

# sockets_of PID: how many sockets the process holds open.
sockets_of() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

# hold_rss COUNT: leaves in $held_kb the resident memory (kB) of the running serve while COUNT
# connections that each made one request stay open. The connections of earlier clients must have
# ended first (the server's cap counts them), so it waits until serve holds no more sockets than
# it did idle.
hold_rss() {
  local ready="$sdir/held.$1" holder
  rm -f "$ready"  # an earlier holder's
  for _ in $(seq 100); do [ "$(sockets_of "$serve_pid")" -le "$idle_sockets" ] && break; sleep 0.1; done
  python3 bench/hold_connections.py 127.0.0.1 "$sport" "$1" "$ready" &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 600); do
    [ -e "$ready" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$ready" ] || { echo "could not hold $1 connections to serve" >&2; exit 1; }
  held_kb="$(rss_kb "$serve_pid")"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}

# wrk_rate URL CONNECTIONS SECONDS: requests per second that wrk reached.
wrk_rate() {
  wrk -t2 -c"$2" -d"$3"s "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
# wrk_mb URL CONNECTIONS SECONDS: transfer in MB/s that wrk reached.
wrk_mb() {
  wrk -t2 -c"$2" -d"$3"s "$1" | awk '/^Transfer\/sec:/ {
    v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2)
    if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024
    printf "%.0f\n", v }'
}

if placeholder serve; then
  pending "GET /api/stats, 500 services, 32 connections" ">= 1.7x" "serve lands with the web branch"
  pending "GET /download/tunnelsmith, 50 MB, 4 connections" ">= 0.8x" "serve lands with the web branch"
  pending "serve resident memory, idle / 200 / 1024 keep-alive connections" \
    "<= 16 MB / <= 32 MB / <= 64 MB" \
    "serve lands with the web branch"
else
  command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
  command -v nginx >/dev/null || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 1; }
  sdir="$work/serve"
  mkdir -p "$sdir"
  sport="$(free_port)"
  serve_config "$sdir" "$sport"
  "$bin" --config "$sdir/config.yaml" init >/dev/null 2>&1
  now="$(date '+%Y-%m-%d %H:%M:%S.%N%:z')"
  {
    echo "BEGIN;"
    for i in $(seq 0 499); do
      echo "UPDATE ports SET status='used', service_name='svc$i', container_name='ct$i', domain='svc$i.example.com' WHERE port=$((5536 + i));"
      echo "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, created_at, updated_at) VALUES ('svc$i', 'ct$i', 'svc$i.example.com', 8080, $((5536 + i)), 'active', '$now', '$now');"
    done
    echo "COMMIT;"
  } | sqlite3 "$sdir/serve.db"

  # The download is the running executable itself: a copy padded to 50 MB serves as that file,
  # for us and for nginx alike.
  cp "$bin" "$sdir/tunnelsmith"
  truncate -s 50M "$sdir/tunnelsmith"
  mkdir -p "$sdir/www/download"
  cp "$sdir/tunnelsmith" "$sdir/www/download/tunnelsmith"
  start_serve "$sdir" "$sdir/tunnelsmith" "$sport"
  idle_kb="$(rss_kb "$serve_pid")"
  idle_sockets="$(sockets_of "$serve_pid")"

  : >"$work/stats.ours"
  : >"$work/stats.ref"
  for _ in $(seq "$runs"); do
    wrk_rate "http://127.0.0.1:$sport/api/stats" 32 10 >>"$work/stats.ours"
    "$benchdir/stats_reference" "$sdir/serve.db" 10 >>"$work/stats.ref"
  done
  so="$(median "$work/stats.ours")"
  sr="$(median "$work/stats.ref")"
  sratio="$(ratio "$so" "$sr")"
  row "GET /api/stats, 500 services, 32 connections" "${so} req/s" "${sr} rounds/s (C API)" \
    "${sratio}x" ">= 1.7x" "$(at_least "$sratio" 1.7)"

  nport="$(free_port)"
  cat >"$sdir/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
pid $sdir/nginx.pid;
error_log $sdir/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $sdir/tmp; proxy_temp_path $sdir/tmp; fastcgi_temp_path $sdir/tmp;
  uwsgi_temp_path $sdir/tmp; scgi_temp_path $sdir/tmp;
  server { listen 127.0.0.1:$nport; root $sdir/www; }
}
CONF
  mkdir -p "$sdir/tmp"
  nginx -c "$sdir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_http "http://127.0.0.1:$nport/download/tunnelsmith"
  : >"$work/download.ours"
  : >"$work/download.ref"
  for _ in $(seq "$runs"); do
    wrk_mb "http://127.0.0.1:$sport/download/tunnelsmith" 4 5 >>"$work/download.ours"
    wrk_mb "http://127.0.0.1:$nport/download/tunnelsmith" 4 5 >>"$work/download.ref"
  done
  dlo="$(median "$work/download.ours")"
  dlr="$(median "$work/download.ref")"
  dlratio="$(ratio "$dlo" "$dlr")"
  row "GET /download/tunnelsmith, 50 MB, 4 connections" "${dlo} MB/s" "${dlr} MB/s (nginx)" \
    "${dlratio}x" ">= 0.8x" "$(at_least "$dlratio" 0.8)"

  # Connections that each made one request and stay open: 200, then as many as the cap allows.
  hold_rss 200
  kb200="$held_kb"
  hold_rss 1024
  kb1024="$held_kb"
  mem="$(awk -v i="$idle_kb" -v a="$kb200" -v b="$kb1024" \
    'BEGIN { printf "%.1f MB / %.1f MB / %.1f MB", i / 1024, a / 1024, b / 1024 }')"
  met="$(awk -v i="$idle_kb" -v a="$kb200" -v b="$kb1024" \
    'BEGIN { print (i <= 16384 && a <= 32768 && b <= 65536) ? "yes" : "NO" }')"
  row "serve resident memory, idle / 200 / 1024 keep-alive connections" "$mem" "-" "-" \
    "<= 16 MB / <= 32 MB / <= 64 MB" "$met"

  # The same with serve pinned to two of the cores (taskset), whatever the machine has: what it
  # sizes by is the cores it may use. A wrk burst of 5 s first, as a client would leave it.
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  pin_cores="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')"
  taskset -c "$pin_cores" "$sdir/tunnelsmith" --config "$sdir/config.yaml" serve \
    >"$sdir/serve-pinned.out" 2>"$sdir/serve-pinned.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  wait_http "http://127.0.0.1:$sport/api/stats"
  sleep 1
  idle_kb="$(rss_kb "$serve_pid")"
  idle_sockets="$(sockets_of "$serve_pid")"
  wrk_rate "http://127.0.0.1:$sport/api/stats" 32 5 >/dev/null
  hold_rss 200
  kb200="$held_kb"
  hold_rss 1024
  kb1024="$held_kb"
  mem="$(awk -v i="$idle_kb" -v a="$kb200" -v b="$kb1024" \
    'BEGIN { printf "%.1f MB / %.1f MB / %.1f MB", i / 1024, a / 1024, b / 1024 }')"
  met="$(awk -v i="$idle_kb" -v a="$kb200" -v b="$kb1024" \
    'BEGIN { print (i <= 16384 && a <= 32768 && b <= 65536) ? "yes" : "NO" }')"
  row "serve resident memory pinned to cores $pin_cores of $(nproc --all), idle / 200 / 1024 connections" \
    "$mem" "-" "-" "<= 16 MB / <= 32 MB / <= 64 MB" "$met"
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
fi

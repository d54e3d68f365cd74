# Helpers shared by the scenarios of bench/run (sourced, not run).

# elapsed_ms COMMAND...: runs the command, prints its wall-clock time in milliseconds.
elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f\n", ns / 1e6 }'
}

# median FILE: the median of the numbers in FILE, one a line.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# at_most RATIO LIMIT / at_least RATIO LIMIT: "yes" or "NO".
at_most() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l) ? "yes" : "NO" }'; }
at_least() { awk -v r="$1" -v l="$2" 'BEGIN { print (r >= l) ? "yes" : "NO" }'; }

# alternate NAME RUNS OURS REFERENCE: runs the two shell functions RUNS times each, alternating,
# timing each; leaves the times in $work/NAME.ours and $work/NAME.ref.
alternate() {
  local name="$1" n="$2" ours="$3" ref="$4"
  : >"$work/$name.ours"
  : >"$work/$name.ref"
  for _ in $(seq "$n"); do
    elapsed_ms "$ours" >>"$work/$name.ours"
    elapsed_ms "$ref" >>"$work/$name.ref"
  done
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_http URL [SECONDS]: waits up to SECONDS (default 10) for URL to answer.
wait_http() {
  for _ in $(seq $((${2:-10} * 10))); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# rss_kb PID: resident memory of the process in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# placeholder COMMAND: whether the binary answers COMMAND with "not implemented yet". The probe's
# database lies in a folder that does not exist, so a real command stops at once.
placeholder() {
  local said
  printf 'database:\n  path: %s/no/such/folder/probe.db\n' "$work" >"$work/probe.yaml"
  said="$("$bin" --config "$work/probe.yaml" "$1" x 2>&1 </dev/null || true)"
  [[ "$said" == *"not implemented yet"* ]]
}

# container_root DIR N: a test root for the stand-in incus with containers ct0..ct(N-1) and the
# frp archive it serves to the stand-in wget (its frpc answers --version as frp 0.52.0 does).
container_root() {
  local dir="$1" n="$2"
  mkdir -p "$dir/downloads" "$dir/release/frp_0.52.0_linux_amd64"
  printf '#!/bin/sh\nif [ "$1" = --version ]; then echo 0.52.0; exit 0; fi\necho "frpc stand-in: $*"\n' \
    >"$dir/release/frp_0.52.0_linux_amd64/frpc"
  chmod 755 "$dir/release/frp_0.52.0_linux_amd64/frpc"
  tar -czf "$dir/downloads/frp_0.52.0_linux_amd64.tar.gz" -C "$dir/release" frp_0.52.0_linux_amd64
  for i in $(seq 0 $((n - 1))); do mkdir -p "$dir/containers/ct$i/opt" "$dir/containers/ct$i/systemd"; done
}

# installed_frpc DIR N: frpc already installed in containers ct0..ct(N-1) of the test root DIR,
# as a container that has forwarded before holds it: a deployment there skips the download.
installed_frpc() {
  local dir="$1" n="$2"
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$dir/containers/ct$i/opt/frp"
    cp -r "$dir/release/frp_0.52.0_linux_amd64" "$dir/containers/ct$i/opt/frp/"
  done
}

# serve_config DIR PORT: a configuration for a `serve` on 127.0.0.1:PORT with its files in DIR.
serve_config() {
  cat >"$1/config.yaml" <<CONFIG
database:
  path: $1/serve.db
port_pool:
  start: 5536
  end: 65535
frp:
  server_addr: 127.0.0.1
  server_port: 7000
  token: bench-token
traefik:
  config_path: $1/traefik.yaml
  host_ip: 127.0.0.1
server:
  host: 127.0.0.1
  port: $2
  token: bench-registration-token
  max_connections: 1024
  # Every client of the benchmarks comes from 127.0.0.1.
  max_connections_per_client: 2000
# No health rounds: none of the rows measures one, and one that fell into a run would measure the
# checker beside what the row measures.
health:
  interval: 0
CONFIG
  printf 'http:\n  routers: {}\n  services: {}\n' >"$1/traefik.yaml"
}

# stop_started: stops every process the rows before started (the pids in $pids) and waits until
# they are gone, so that nothing of an earlier row runs beside the next one.
stop_started() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    # Some were started in a subshell and are no children of this shell: wait by polling.
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  pids=()
}

# start_serve DIR BINARY PORT [SECONDS]: starts BINARY serve in the background and waits up to
# SECONDS (default 10) for it to answer; its pid in $serve_pid.
start_serve() {
  "$2" --config "$1/config.yaml" serve >"$1/serve.out" 2>"$1/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  wait_http "http://127.0.0.1:$3/api/stats" "${4:-10}"
}

# static_nginx DIR ROOT FILE: starts nginx serving the files under ROOT on a free port of 127.0.0.1,
# as `application/json` unless the name tells otherwise, with its own files in DIR; its port in
# $nginx_port, once it serves FILE (a path under ROOT). The floor of the read rows: the same bytes with no work behind them.
static_nginx() {
  local dir="$1" root="$2"
  mkdir -p "$dir/tmp"
  nginx_port="$(free_port)"
  cat >"$dir/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; }
  default_type application/json;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server { listen 127.0.0.1:$nginx_port; root $root; index index.html; }
}
CONF
  nginx -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_http "http://127.0.0.1:$nginx_port/$3"
}

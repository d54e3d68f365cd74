# Helpers of the route scenarios (50_traefik_endpoint.sh, 55_route_store.sh, 60_scale.sh):
# stored services made with sqlite3, routes made by hand, Redis, the stand-in incus.

# te_services DB N FIRSTPORT: N stored services on ports FIRSTPORT.. of the pool of DB.
te_services() {
  local now
  now="$(date '+%Y-%m-%d %H:%M:%S.%N%:z')"
  {
    echo "BEGIN;"
    for i in $(seq 0 $(($2 - 1))); do
      echo "UPDATE ports SET status='used', service_name='svc$i', container_name='ct$i', domain='svc$i.example.com' WHERE port=$(($3 + i));"
      echo "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, created_at, updated_at) VALUES ('svc$i', 'ct$i', 'svc$i.example.com', 8080, $(($3 + i)), 'active', '$now', '$now');"
    done
    echo "COMMIT;"
  } | sqlite3 "$1"
}
# none_config DIR PORT [LINE...]: a configuration for a `serve` on 127.0.0.1:PORT over DIR/serve.db
# with no route store and no health rounds; each LINE is added to the server section as given
# ("metrics: true").
none_config() {
  local dir="$1" port="$2" line
  shift 2
  {
    cat <<CONFIG
database:
  path: $dir/serve.db
  trace: false
port_pool:
  start: 10000
  end: 64999
traefik:
  provider: none
  host_ip: 127.0.0.1
health:
  interval: 0
server:
  host: 127.0.0.1
  port: $port
CONFIG
    for line; do printf '  %s\n' "$line"; done
  } >"$dir/config.yaml"
}


# te_poll URL [HEADER]: "MS BYTES" of one GET, by curl.
te_poll() {
  curl -fsS -o /dev/null ${2:+-H "$2"} -w '%{time_total} %{size_download}\n' "$1" |
    awk '{ printf "%.2f %d\n", $1 * 1000, $2 }'
}

# rs_containers ROOT PREFIX N: a test root for the stand-in incus with containers PREFIX0.. and the
# frp archive that its wget serves.
rs_containers() {
  local dir="$1" prefix="$2" n="$3"
  mkdir -p "$dir/downloads" "$dir/release/frp_0.52.0_linux_amd64"
  if [ ! -e "$dir/downloads/frp_0.52.0_linux_amd64.tar.gz" ]; then
    printf '#!/bin/sh\n[ "$1" = --version ] && { echo 0.52.0; exit 0; }\necho "frpc stand-in: $*"\n' \
      >"$dir/release/frp_0.52.0_linux_amd64/frpc"
    chmod 755 "$dir/release/frp_0.52.0_linux_amd64/frpc"
    tar -czf "$dir/downloads/frp_0.52.0_linux_amd64.tar.gz" -C "$dir/release" frp_0.52.0_linux_amd64
  fi
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$dir/containers/$prefix$i/opt" "$dir/containers/$prefix$i/systemd"
  done
}

# rs_config DIR PROVIDER_LINES: a configuration for deployments with its files in DIR.
rs_config() {
  cat >"$1/config.yaml" <<CONFIG
database:
  path: $1/deploy.db
port_pool:
  start: 30000
  end: 49999
frp:
  server_addr: 127.0.0.1
  server_port: 7000
  token: bench-token
traefik:
  host_ip: 127.0.0.1
$2
CONFIG
  "$bin" --config "$1/config.yaml" init >/dev/null 2>&1
}

# rs_redis DIR: starts a redis-server with its data in DIR; its address in $rs_addr.
rs_redis() {
  local port
  port="$(free_port)"
  mkdir -p "$1"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$1" --save "" --appendonly no \
    --daemonize no >"$1/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  rs_addr="127.0.0.1:$port"
}

# rs_deploy ROOT CONFIG NAME CONTAINER: one deployment into a container of the stand-in root ROOT;
# fails unless it succeeded.
rs_deploy() {
  PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$1" \
    "$bin" --config "$2" deploy -c "$4" -d "$3.example.com" -p 8080 "$3" >/dev/null 2>"$1/last.err" ||
    { cat "$1/last.err" >&2; return 1; }
}

# sc_routes_file FILE N FIRSTPORT: a Traefik file with the routes of svc0..svc(N-1).
sc_routes_file() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, n, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as f:
    f.write("http:\n    routers:\n")
    for i in range(n):
        f.write(f"        svc{i}:\n            rule: Host(`svc{i}.example.com`)\n"
                f"            service: svc{i}\n            tls:\n"
                f"                certResolver: letsencrypt\n")
    f.write("    services:\n")
    for i in range(n):
        f.write(f"        svc{i}:\n            loadBalancer:\n                servers:\n"
                f"                    - url: http://127.0.0.1:{first + i}\n")
PY
}

# sc_routes_redis ADDR DB N FIRSTPORT: the keys of svc0..svc(N-1) in database DB of Redis, 250
# services a command.
sc_routes_redis() {
  python3 - "$3" "$4" <<'PY' | redis-cli -p "${1##*:}" -n "$2" >/dev/null
import sys
n, first = int(sys.argv[1]), int(sys.argv[2])
for start in range(0, n, 250):
    parts = ["MSET"]
    for i in range(start, min(n, start + 250)):
        r = f"traefik/http/routers/svc{i}/"
        parts += [r + "rule", f'"Host(`svc{i}.example.com`)"', r + "service", f"svc{i}",
                  r + "tls/certResolver", "letsencrypt",
                  f"traefik/http/services/svc{i}/loadBalancer/servers/0/url",
                  f"http://127.0.0.1:{first + i}"]
    print(" ".join(parts))
PY
}

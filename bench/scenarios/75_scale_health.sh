# Health rounds at 50,000 services in 100 containers (health.parallel 8):
# - `check` with every application answering (bench/answering_apps.cpp: 100 listeners, every
#   service's public port one of them, 500 services to a listener), routes in the Traefik file and
#   in Redis, against 50 rounds of 1,000 services in 2 containers, one after another: the same
#   number of services, container probes and application probes, so that the ratio is what one
#   round pays for its size. The stand-in `incus` here answers "active" at once.
# - `check` with every application probe refused (nothing listens where the services point),
#   against the round's own container commands (one per container), recorded and replayed through
#   the stand-in `incus` of the tests, health.parallel at a time.

source bench/routes_lib.sh

# hs_store DIR N CONTAINERS FIRSTPORT LISTENERS ROUTES: a configuration and a store of N services
# svc0.. in containers ct0..ct(CONTAINERS-1) in turn, service i on public port
# FIRSTPORT + i % LISTENERS; ROUTES "file" writes their routes into DIR/traefik.yaml, "redis:ADDR:DB"
# into that database of Redis.
hs_store() {
  local dir="$1" n="$2" cts="$3" first="$4" listeners="$5" routes="$6" lines
  mkdir -p "$dir"
  case $routes in
    file) lines="  config_path: $dir/traefik.yaml" ;;
    redis:*)
      IFS=: read -r _ host port db <<<"$routes"
      lines="  provider: redis
  redis:
    addr: $host:$port
    db: $db" ;;
  esac
  cat >"$dir/config.yaml" <<CONFIG
database:
  path: $dir/store.db
  trace: false
traefik:
$lines
  host_ip: 127.0.0.1
health:
  parallel: 8
  timeout: 5
CONFIG
  "$bin" --config "$dir/config.yaml" ports >/dev/null 2>&1
  python3 - "$dir" "$n" "$cts" "$first" "$listeners" "$routes" <<'PY'
import sqlite3, subprocess, sys
folder, n, cts, first, listeners, routes = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
now = "2025-01-01 00:00:00+00:00"
port = lambda i: first + i % listeners
db = sqlite3.connect(f"{folder}/store.db")
db.executemany(
    "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
    "f_rpc_status, created_at, updated_at) VALUES (?, ?, ?, 8080, ?, 'active', '', ?, ?)",
    [(f"svc{i}", f"ct{i % cts}", f"svc{i}.example.com", port(i), now, now) for i in range(n)])
db.commit()
if routes == "file":
    with open(f"{folder}/traefik.yaml", "w") as f:
        f.write("http:\n  routers:\n")
        for i in range(n):
            f.write(f"    svc{i}:\n      rule: Host(`svc{i}.example.com`)\n      service: svc{i}\n"
                    f"      tls:\n        certResolver: letsencrypt\n")
        f.write("  services:\n")
        for i in range(n):
            f.write(f"    svc{i}:\n      loadBalancer:\n        servers:\n"
                    f"          - url: http://127.0.0.1:{port(i)}\n")
else:
    _, host, rport, rdb = routes.split(":")
    lines = []
    for start in range(0, n, 250):
        parts = ["MSET"]
        for i in range(start, min(n, start + 250)):
            r = f"traefik/http/routers/svc{i}/"
            parts += [r + "rule", f'"Host(`svc{i}.example.com`)"', r + "service", f"svc{i}",
                      r + "tls/certResolver", "letsencrypt",
                      f"traefik/http/services/svc{i}/loadBalancer/servers/0/url",
                      f"http://127.0.0.1:{port(i)}"]
        lines.append(" ".join(parts))
    subprocess.run(["redis-cli", "-h", host, "-p", rport, "-n", rdb], input="\n".join(lines) + "\n",
                   text=True, check=True, stdout=subprocess.DEVNULL)
PY
}

# hs_check DIR [INCUS_BIN_DIR]: one `check` of the store in DIR, its output in DIR/check.out.
hs_check() {
  PATH="${2:-$hsdir/bin}:$PATH" "$bin" --config "$1/config.yaml" check >"$1/check.out" 2>&1 || true
}

# hs_expect DIR TEXT WHAT: warns unless the last check of DIR printed TEXT.
hs_expect() {
  grep -q "$2" "$1/check.out" && return 0
  echo "$3: the check did not print \"$2\":" >&2
  tail -3 "$1/check.out" >&2
  return 1
}

if placeholder check; then
  pending "check, 50,000 services, applications answering" "<= 1.2x" "check lands with the health branch"
else
  hsdir="$work/scale-health"
  mkdir -p "$hsdir/bin"
  printf '#!/bin/sh\necho active\n' >"$hsdir/bin/incus"
  chmod +x "$hsdir/bin/incus"
  "$benchdir/answering_apps" 43000 100 "$hsdir/apps.ready" &
  pids+=("$!")
  for _ in $(seq 100); do [ -s "$hsdir/apps.ready" ] && break; sleep 0.1; done
  hsfirst="$(cat "$hsdir/apps.ready")"

  stores=(file)
  if command -v redis-server >/dev/null; then
    rs_redis "$hsdir/redis-data"
    stores+=(redis)
  else
    pending "check, 50,000 services, applications answering, routes in Redis" "<= 1.2x" \
      "needs redis-server"
  fi
  for store in "${stores[@]}"; do
    if [ "$store" = file ]; then
      big=file small=file
    else
      big="redis:$rs_addr:1" small="redis:$rs_addr:2"
    fi
    hs_store "$hsdir/$store-50k" 50000 100 "$hsfirst" 100 "$big"
    hs_store "$hsdir/$store-1k" 1000 2 "$hsfirst" 100 "$small"
    hs_big() { hs_check "$hsdir/$store-50k"; }
    hs_fifty() { for _ in $(seq 50); do hs_check "$hsdir/$store-1k"; done; }
    alternate "health-$store" "$runs" hs_big hs_fifty
    hs_expect "$hsdir/$store-50k" "Checked: 50000 services, 50000 running" "check at 50,000 ($store)" || true
    hs_expect "$hsdir/$store-1k" "Checked: 1000 services, 1000 running" "check at 1,000 ($store)" || true
    o="$(median "$work/health-$store.ours")"
    r="$(median "$work/health-$store.ref")"
    q="$(ratio "$o" "$r")"
    row "check, 50,000 services in 100 containers, applications answering, routes: $store" \
      "$(awk -v v="$o" 'BEGIN { printf "%.2f s", v / 1000 }')" \
      "$(awk -v v="$r" 'BEGIN { printf "%.2f s", v / 1000 }') (50 rounds of 1,000 services in 2 containers)" \
      "${q}x" "<= 1.2x" "$(at_most "$q" 1.2)"
  done

  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    pending "check, 50,000 services, probes refused" "<= 1.3x" \
      "needs root and unshare for the stand-in incus"
  else
    # The same store, its services' public ports on an address where nothing listens; frpc active
    # in every container of the tests' stand-in.
    rd="$hsdir/refused"
    mkdir -p "$rd"
    sed 's/host_ip: 127.0.0.1/host_ip: 127.0.0.2/' "$hsdir/file-50k/config.yaml" >"$rd/config.yaml"
    for i in $(seq 0 99); do
      mkdir -p "$rd/root/containers/ct$i/opt" "$rd/root/containers/ct$i/systemd" \
        "$rd/root/containers/ct$i/units"
      echo active >"$rd/root/containers/ct$i/units/frpc"
    done
    hs_rec="$rd/rec"
    mkdir -p "$hs_rec/bin"
    cat >"$hs_rec/bin/incus" <<REC
#!/usr/bin/env bash
if [ "\$1" = exec ]; then printf '%s\0%s\0' "\$2" "\${@: -1}" >>"$hs_rec/commands"; fi
exec "$PWD/tests/fixtures/incus/incus" "\$@"
REC
    chmod 755 "$hs_rec/bin/incus"
    export TUNNELSMITH_TEST_ROOT="$rd/root"
    # An empty home: the stand-in is a bash script (see 70_scale_writes.sh).
    hs_home="$HOME"
    export HOME="$rd/home"
    mkdir -p "$HOME"
    hs_check "$rd" "$hs_rec/bin"
    ncmd=$(($(tr -cd '\0' <"$hs_rec/commands" | wc -c) / 2))
    hs_refused() { hs_check "$rd" "$PWD/tests/fixtures/incus"; }
    hs_replay() {
      PATH="$PWD/tests/fixtures/incus:$PATH" xargs -0 -n 2 -P 8 \
        sh -c 'incus exec "$0" -- bash -c "$1" >/dev/null 2>&1 || true' <"$hs_rec/commands"
    }
    alternate health-refused "$runs" hs_refused hs_replay
    hs_expect "$rd" "Checked: 50000 services, 0 running" "check at 50,000, probes refused" || true
    grep -q "tunnel_down" "$rd/check.out" ||
      echo "check at 50,000, probes refused: no tunnel_down in its output" >&2
    o="$(median "$work/health-refused.ours")"
    r="$(median "$work/health-refused.ref")"
    q="$(ratio "$o" "$r")"
    row "check, 50,000 services in 100 containers, probes refused" \
      "$(awk -v v="$o" 'BEGIN { printf "%.2f s", v / 1000 }')" \
      "$(awk -v v="$r" 'BEGIN { printf "%.2f s", v / 1000 }') (its $ncmd container commands, 8 at a time)" \
      "${q}x" "<= 1.3x" "$(at_most "$q" 1.3)"
    unset TUNNELSMITH_TEST_ROOT
    export HOME="$hs_home"
  fi
fi

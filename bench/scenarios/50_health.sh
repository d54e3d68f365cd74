# One round of `check` over 1,000 services whose applications each take 50 ms to answer, with
# health.parallel 8, against the ideal: 1,000 x 50 ms / 8 = 6.25 s of application probes. The
# services sit in 10 containers of a stand-in `incus` that answers at once, their routes are in
# the Traefik file, so every service comes out running.

if placeholder check; then
  pending "check, 1,000 services, application probes 50 ms, 8 at a time" "<= 1.3x" \
    "check lands with the health branch"
else
  hdir="$work/health"
  mkdir -p "$hdir/bin"
  printf '#!/bin/sh\necho active\n' >"$hdir/bin/incus"
  chmod +x "$hdir/bin/incus"
  (
    ulimit -n 8192
    exec python3 bench/slow_apps.py 42000 1000 0.05 "$hdir/apps.ready"
  ) &
  pids+=("$!")
  for _ in $(seq 300); do [ -s "$hdir/apps.ready" ] && break; sleep 0.1; done
  first="$(cat "$hdir/apps.ready")"
  cat >"$hdir/config.yaml" <<CONFIG
database:
  path: $hdir/health.db
  trace: false
traefik:
  config_path: $hdir/traefik.yaml
  host_ip: 127.0.0.1
health:
  parallel: 8
  timeout: 5
CONFIG
  "$bin" --config "$hdir/config.yaml" ports >/dev/null 2>&1
  python3 - "$hdir" "$first" <<'PY'
import sqlite3, sys
folder, first = sys.argv[1], int(sys.argv[2])
now = "2025-01-01 00:00:00+00:00"
db = sqlite3.connect(f"{folder}/health.db")
db.executemany(
    "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
    "f_rpc_status, created_at, updated_at) VALUES (?, ?, ?, 8080, ?, 'active', '', ?, ?)",
    [(f"svc{i}", f"ct{i % 10}", f"svc{i}.example.com", first + i, now, now) for i in range(1000)])
db.commit()
routers = "".join(
    f"    svc{i}:\n      rule: Host(`svc{i}.example.com`)\n      service: svc{i}\n"
    f"      tls:\n        certResolver: letsencrypt\n" for i in range(1000))
services = "".join(
    f"    svc{i}:\n      loadBalancer:\n        servers:\n"
    f"          - url: http://127.0.0.1:{first + i}\n" for i in range(1000))
with open(f"{folder}/traefik.yaml", "w") as f:
    f.write("http:\n  routers:\n" + routers + "  services:\n" + services)
PY
  health_round() {
    PATH="$hdir/bin:$PATH" "$bin" --config "$hdir/config.yaml" check >"$hdir/check.out" 2>&1 || true
  }
  : >"$work/health.ours"
  for _ in $(seq "$runs"); do elapsed_ms health_round >>"$work/health.ours"; done
  if ! grep -q "Checked: 1000 services, 1000 running" "$hdir/check.out"; then
    echo "health round: not every service came out running:" >&2
    tail -5 "$hdir/check.out" >&2
  fi
  ho="$(median "$work/health.ours")"
  hratio="$(ratio "$ho" 6250)"
  row "check, 1,000 services, application probes 50 ms, 8 at a time" \
    "$(awk -v v="$ho" 'BEGIN { printf "%.2f s", v / 1000 }')" "6.25 s (ideal: 1,000 x 50 ms / 8)" \
    "${hratio}x" "<= 1.3x" "$(at_most "$hratio" 1.3)"
fi

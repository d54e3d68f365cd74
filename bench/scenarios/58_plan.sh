# `plan` of a services file that lists 10,000 services, all deployed as listed (nothing to do),
# against `deploy --dry-run` of one new service beside them: both read the records and the whole
# Traefik file; the plan also reads the file and compares every service. Neither runs anything in
# a container (the stand-in `incus` answers the client's questions).
plan_row() {
  local name="plan, 10,000 listed services, nothing to do"
  local pdir="$work/plan"
  mkdir -p "$pdir"
  cat >"$pdir/config.yaml" <<CONFIG
database:
  path: $pdir/plan.db
  trace: false
port_pool:
  start: 20000
  end: 59999
frp:
  server_addr: 127.0.0.1
  server_port: 7000
  token: bench-token
traefik:
  config_path: $pdir/traefik.yaml
  host_ip: 127.0.0.1
CONFIG
  "$bin" --config "$pdir/config.yaml" init >/dev/null 2>&1
  python3 bench/traefik_file.py 10000 >"$pdir/traefik.yaml"
  local now
  now="$(date '+%Y-%m-%d %H:%M:%S.%N%:z')"
  {
    echo "BEGIN;"
    printf 'version: 1\nservices:\n' >"$pdir/services.yaml"
    for i in $(seq 1 10000); do
      echo "UPDATE ports SET status='used', service_name='bench$i', container_name='ct$((i % 100))', domain='bench$i.example.com' WHERE port=$((20000 + i % 40000));"
      echo "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, created_at, updated_at) VALUES ('bench$i', 'ct$((i % 100))', 'bench$i.example.com', 8080, $((20000 + i % 40000)), 'active', '$now', '$now');"
      printf '    - name: bench%d\n      container: ct%d\n      domain: bench%d.example.com\n      port: 8080\n' \
        "$i" $((i % 100)) "$i" >>"$pdir/services.yaml"
    done
    echo "COMMIT;"
  } | sqlite3 "$pdir/plan.db"
  mkdir -p "$pdir/root"
  plan_ours() {
    PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$pdir/root" \
      "$bin" --config "$pdir/config.yaml" plan "$pdir/services.yaml" >"$pdir/ours.out" 2>&1 ||
      { cat "$pdir/ours.out" >&2; return 1; }
  }
  plan_ref() {
    PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$pdir/root" \
      "$bin" --config "$pdir/config.yaml" deploy new -c ct0 -d new.example.com -p 8080 \
      --dry-run >"$pdir/ref.out" 2>&1 || { cat "$pdir/ref.out" >&2; return 1; }
  }
  alternate plan "$runs" plan_ours plan_ref
  local o r q
  o="$(median "$work/plan.ours")"
  r="$(median "$work/plan.ref")"
  q="$(ratio "$o" "$r")"
  row "$name" "${o} ms" "${r} ms (deploy --dry-run beside them)" "${q}x" "<= 3x" "$(at_most "$q" 3)"
}
plan_row

# `deploy` with 20,000 services in the Traefik file against the same deploy with an empty Traefik
# file; the stand-in `incus` answers at once, and every deploy goes to a container of its own
# where frpc is installed already, so both sides only configure and restart it.
deploy_row() {
  local name="deploy, 20,000 services in the Traefik file"
  local ddir="$work/deploy" side
  mkdir -p "$ddir"
  for side in big empty; do
    cat >"$ddir/$side.yaml" <<CONFIG
database:
  path: $ddir/$side.db
port_pool:
  start: 20000
  end: 20999
frp:
  server_addr: 127.0.0.1
  server_port: 7000
  token: bench-token
traefik:
  config_path: $ddir/$side-traefik.yaml
  host_ip: 127.0.0.1
CONFIG
    "$bin" --config "$ddir/$side.yaml" init >/dev/null 2>&1
  done
  python3 bench/traefik_file.py 20000 >"$ddir/big-traefik.yaml"
  : >"$ddir/empty-traefik.yaml"
  container_root "$ddir/root" $((runs * 2))
  installed_frpc "$ddir/root" $((runs * 2))
  deployed=0
  deploy_to() {  # deploy_to SIDE: one deploy into the next container
    PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$ddir/root" \
      "$bin" --config "$ddir/$1.yaml" deploy "d$deployed" -c "ct$deployed" \
      -d "d$deployed.example.com" -p 8080 >/dev/null 2>"$ddir/$1.err" ||
      { cat "$ddir/$1.err" >&2; return 1; }
    deployed=$((deployed + 1))
  }
  deploy_big() { deploy_to big; }
  deploy_empty() {
    : >"$ddir/empty-traefik.yaml"  # empty again for every run
    deploy_to empty
  }
  alternate deploy "$runs" deploy_big deploy_empty
  local o r q
  o="$(median "$work/deploy.ours")"
  r="$(median "$work/deploy.ref")"
  q="$(ratio "$o" "$r")"
  row "$name" "${o} ms" "${r} ms (empty Traefik file)" "${q}x" "<= 2x" "$(at_most "$q" 2)"
}
deploy_row

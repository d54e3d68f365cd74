# One `deploy` (whole process, stand-in incus without delay, a fresh container each) with the routes
# in Redis, against the same deploy with the routes in the Traefik file. Needs redis-server, root
# and unshare (the stand-in incus), like the tests.

source bench/routes_lib.sh

if ! command -v redis-server >/dev/null; then
  pending "deploy, routes in Redis" "<= 1.1x" "needs redis-server (scripts/setup --test)"
elif [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  pending "deploy, routes in Redis" "<= 1.1x" "needs root and unshare for the stand-in incus"
else
  rsdir="$work/route-store"
  mkdir -p "$rsdir/redis" "$rsdir/file"
  rs_redis "$rsdir/redis-data"
  rs_config "$rsdir/redis" "  provider: redis
  redis:
    addr: $rs_addr"
  : >"$rsdir/file/traefik.yaml"
  rs_config "$rsdir/file" "  provider: file
  config_path: $rsdir/file/traefik.yaml"
  rs_containers "$rsdir/root" rct "$runs"
  rs_containers "$rsdir/root" fct "$runs"
  rs_next=0
  rs_ours() { rs_deploy "$rsdir/root" "$rsdir/redis/config.yaml" "rsvc$rs_next" "rct$rs_next"; }
  rs_ref() {
    rs_deploy "$rsdir/root" "$rsdir/file/config.yaml" "fsvc$rs_next" "fct$rs_next"
    rs_next=$((rs_next + 1))
  }
  alternate route_store "$runs" rs_ours rs_ref
  rso="$(median "$work/route_store.ours")"
  rsr="$(median "$work/route_store.ref")"
  rsratio="$(ratio "$rso" "$rsr")"
  row "deploy, routes in Redis" "${rso} ms" "${rsr} ms (routes in the Traefik file)" "${rsratio}x" \
    "<= 1.1x" "$(at_most "$rsratio" 1.1)"
fi

# How far one SQLite file and one `serve` carry: one `deploy` (whole process, stand-in incus without
# delay) with 10,000 services stored, for each route store, against the same deploy into an empty
# store; and the read API's requests per second on that database (wrk, 4 connections, 5 s).

source bench/routes_lib.sh
if ! command -v redis-server >/dev/null || [ "$(id -u)" != 0 ]; then
  pending "deploy with 10,000 services stored" "-" "needs redis-server and root (stand-in incus)"
else
  scdir="$work/scale"
  mkdir -p "$scdir"
  rs_redis "$scdir/redis-data"
  for store in file redis none; do
    for size in full empty; do
      d="$scdir/$store-$size"
      mkdir -p "$d"
      case $store in
        file)
          : >"$d/traefik.yaml"
          lines="  provider: file
  config_path: $d/traefik.yaml" ;;
        # The full and the empty store each have a database of their own in one Redis.
        redis)
          lines="  provider: redis
  redis:
    addr: $rs_addr
    db: $([ "$size" = full ] && echo 1 || echo 2)" ;;
        none) lines="  provider: none" ;;
      esac
      rs_config "$d" "$lines"
      if [ "$size" = full ]; then
        te_services "$d/deploy.db" 10000 30000
        if [ "$store" = file ]; then sc_routes_file "$d/traefik.yaml" 10000 30000; fi
        if [ "$store" = redis ]; then sc_routes_redis "$rs_addr" 1 10000 30000; fi
      fi
    done
  done
  rs_containers "$scdir/root" sc $((runs * 6))
  sc_next=0
  for store in file redis none; do
    sc_full() {
      rs_deploy "$scdir/root" "$scdir/$store-full/config.yaml" "new$sc_next" "sc$sc_next"
      sc_next=$((sc_next + 1))
    }
    sc_empty() {
      rs_deploy "$scdir/root" "$scdir/$store-empty/config.yaml" "new$sc_next" "sc$sc_next"
      sc_next=$((sc_next + 1))
    }
    alternate "scale_$store" "$runs" sc_full sc_empty
    sf="$(median "$work/scale_$store.ours")"
    se="$(median "$work/scale_$store.ref")"
    per_s="$(awk -v ms="$sf" 'BEGIN { printf "%.1f", 1000 / ms }')"
    row "deploy with 10,000 services stored, routes: $store" "${sf} ms (${per_s}/s in a row)" \
      "${se} ms (empty store)" "$(ratio "$sf" "$se")x" "-" "-"
  done

  # The read API on the 10,000 services of the file store's database.
  sport="$(free_port)"
  cat >"$scdir/serve.yaml" <<CONFIG
database:
  path: $scdir/file-full/deploy.db
traefik:
  provider: none
  host_ip: 127.0.0.1
server:
  host: 127.0.0.1
  port: $sport
# No health rounds: a round over the 10,000 services could land inside the wrk runs.
health:
  interval: 0
CONFIG
  "$bin" --config "$scdir/serve.yaml" serve >"$scdir/serve.out" 2>"$scdir/serve.err" &
  pids+=($!)
  wait_http "http://127.0.0.1:$sport/api/ports"
  if command -v wrk >/dev/null; then
    for path in /api/ports /api/stats /api/services /api/traefik; do
      rate="$(wrk -t2 -c4 -d5s "http://127.0.0.1:$sport$path" | awk '/^Requests\/sec:/ { print $2 }')"
      row "GET $path, 10,000 services, 4 connections" "${rate} req/s" "-" "-" "-" "-"
    done
  else
    pending "read API at 10,000 services" "-" "needs wrk"
  fi
fi

# The console's list in headless Chromium at 10,000 services (bench/console_list.js): signing in
# until the list shows, against fetching and parsing the same replies in the page; scrolling ten
# pages per frame for 100 frames, against 100 frames without scrolling; and how many rows the
# document holds. Needs chromium and tests/console/node_modules (npm ci there).

if [ ! -x /usr/bin/chromium ] || [ ! -d tests/console/node_modules/puppeteer-core ]; then
  pending "console list, 10,000 services" "< 1000 ms" "needs chromium and npm ci in tests/console"
else
  cdir="$work/console"
  mkdir -p "$cdir"
  cport="$(free_port)"
  cat >"$cdir/config.yaml" <<CONFIG
database:
  path: $cdir/serve.db
  trace: false
port_pool:
  start: 10000
  end: 29999
traefik:
  provider: none
  host_ip: 127.0.0.1
health:
  interval: 0
server:
  host: 127.0.0.1
  port: $cport
  token: bench-console-token
  console: true
CONFIG
  "$bin" --config "$cdir/config.yaml" init >/dev/null 2>&1
  source bench/routes_lib.sh
  te_services "$cdir/serve.db" 10000 10000
  "$bin" --config "$cdir/config.yaml" serve >"$cdir/serve.out" 2>"$cdir/serve.err" &
  pids+=($!)
  wait_http "http://127.0.0.1:$cport/console"
  result="$(CONSOLE_URL="http://127.0.0.1:$cport/console" TOKEN=bench-console-token SERVICES=10000 \
    RUNS="$runs" node bench/console_list.js)"
  read -r render floor scroll frames docrows < <(python3 -c 'import json, sys
d = json.loads(sys.argv[1]); print(round(d["render"]), round(d["floor"]), round(d["scroll"]), round(d["frames"]), d["rows"])' "$result")
  render_ratio="$(ratio "$render" "$floor")"
  row "console: sign-in until 10,000 services are listed (rows in the document: $docrows)" "${render} ms" \
    "${floor} ms (the same two replies fetched and parsed)" "${render_ratio}x" "< 1000 ms, <= 3x" \
    "$(awk -v ms="$render" -v r="$render_ratio" 'BEGIN { print (ms < 1000 && r <= 3) ? "yes" : "NO" }')"
  scroll_ratio="$(ratio "$scroll" "$frames")"
  row "console: 100 frames scrolling 10 pages each, 10,000 services" "${scroll} ms" \
    "${frames} ms (100 frames, no scrolling)" "${scroll_ratio}x" "<= 1.5x" \
    "$(at_most "$scroll_ratio" 1.5)"
fi

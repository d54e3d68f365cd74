# The writing commands at 50,000 services (stand-in incus without delay, frpc installed in every
# container, so that the containers' share is small and the store's shows):
# - one `deploy` and one `delete` beside 50,000 routes in the Traefik file against the same into an
#   empty store, with their peak memory (maximum resident set, /usr/bin/time) against the file's
#   size;
# - `doctor` of 50,000 services in 100 containers where everything agrees against its own
#   container commands, replayed through the stand-in 4 at a time as the doctor reads them;
# - one registration through `serve` with 50,000 services stored against its container commands
#   replayed one after another.

source bench/routes_lib.sh

# sw_services DB N FIRSTPORT CONTAINERS PREFIX: N stored services svc0.. on ports FIRSTPORT.., in
# the containers PREFIX0..PREFIX(CONTAINERS-1) in turn (CONTAINERS 0: one of its own each).
sw_services() {
  python3 - "$2" "$3" "$4" "$5" <<'PY' | sqlite3 "$1"
import datetime, sys
n, first, per, prefix = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
now = datetime.datetime.now().astimezone().isoformat(" ")
print("BEGIN;")
for i in range(n):
    ct = f"{prefix}{i % per if per else i}"
    print(f"UPDATE ports SET status='used', service_name='svc{i}', container_name='{ct}', "
          f"domain='svc{i}.example.com' WHERE port={first + i};")
    print("INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
          f"created_at, updated_at) VALUES ('svc{i}', '{ct}', 'svc{i}.example.com', 8080, "
          f"{first + i}, 'active', '{now}', '{now}');")
print("COMMIT;")
PY
}

# sw_config DIR: a configuration with its files in DIR, a pool of 55,000 ports, the Traefik file
# DIR/traefik.yaml; the database made.
sw_config() {
  mkdir -p "$1"
  cat >"$1/config.yaml" <<CONFIG
database:
  path: $1/store.db
  trace: false
port_pool:
  start: 10000
  end: 64999
frp:
  server_addr: 127.0.0.1
  server_port: 7000
  token: bench-token
traefik:
  config_path: $1/traefik.yaml
  host_ip: 127.0.0.1
CONFIG
  : >"$1/traefik.yaml"
  "$bin" --config "$1/config.yaml" init >/dev/null 2>&1
}

# sw_register PORT NAME CONTAINER: one registration (POST /api/register); fails unless it succeeded.
sw_register() {
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' \
    -H 'Authorization: Bearer bench-registration-token' \
    --data "{\"service_name\":\"$2\",\"container_name\":\"$3\",\"domain\":\"$2.example.com\",\"local_port\":8080}" \
    "http://127.0.0.1:$1/api/register"
}

# sw_recorder DIR: an `incus` in DIR/bin that appends "NAME\0COMMAND\0" of every exec to
# DIR/commands and then runs the stand-in.
sw_recorder() {
  mkdir -p "$1/bin"
  cat >"$1/bin/incus" <<REC
#!/usr/bin/env bash
if [ "\$1" = exec ]; then printf '%s\0%s\0' "\$2" "\${@: -1}" >>"$1/commands"; fi
exec "$PWD/tests/fixtures/incus/incus" "\$@"
REC
  chmod 755 "$1/bin/incus"
}

# sw_replay ROOT COMMANDS PARALLEL: the recorded commands through the stand-in, PARALLEL at once.
sw_replay() {
  PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$1" \
    xargs -0 -n 2 -P "$3" sh -c 'incus exec "$0" -- bash -c "$1" >/dev/null 2>&1 || true' <"$2"
}

# sw_timed PEAKFILE COMMAND...: runs COMMAND (stand-in incus first on PATH), its peak resident
# memory in kB appended to PEAKFILE; fails unless it succeeded.
sw_timed() {
  local peaks="$1"
  shift
  PATH="$PWD/tests/fixtures/incus:$PATH" /usr/bin/time -f %M -a -o "$peaks" "$@" >/dev/null \
    2>"$work/sw-last.err" || { cat "$work/sw-last.err" >&2; return 1; }
}

if [ "$(id -u)" != 0 ] || [ ! -x /usr/bin/time ]; then
  pending "deploy and delete beside 50,000 routes" "<= 1.5x" "needs root (stand-in incus) and /usr/bin/time"
else
  swdir="$work/scale-writes"
  mkdir -p "$swdir/home"
  # An empty home for everything here: the stand-in incus is a bash script, and bash reads
  # ~/.bashrc even when not interactive if its standard input is a socket (as for the commands
  # that are given frpc.ini on standard input), which on a machine with a heavy ~/.bashrc made up
  # most of a registration (0.58 s against 0.17 s with an empty home). The real client is no
  # shell and reads no such file.
  sw_home="$HOME"
  export HOME="$swdir/home"

  # --- deploy and delete beside 50,000 routes ---
  sw_config "$swdir/full"
  sw_config "$swdir/empty"
  sw_services "$swdir/full/store.db" 50000 10000 0 stored
  sc_routes_file "$swdir/full/traefik.yaml" 50000 10000
  container_root "$swdir/root" $((runs * 2 + 2))
  installed_frpc "$swdir/root" $((runs * 2 + 2))
  export TUNNELSMITH_TEST_ROOT="$swdir/root"
  # One deploy and delete beside the 50,000 routes first, so that the file is in the writer's form
  # (the empty store's file holds no route again after each delete).
  sw_timed /dev/null "$bin" --config "$swdir/full/config.yaml" deploy w0 -c ct0 -d w0.example.com -p 8080
  sw_timed /dev/null "$bin" --config "$swdir/full/config.yaml" delete w0
  file_kb=$(($(stat -c %s "$swdir/full/traefik.yaml") / 1024))
  for f in deploy-full deploy-empty delete-full delete-empty; do : >"$swdir/$f.ms"; : >"$swdir/$f.kb"; done
  for k in $(seq "$runs"); do
    for side in full empty; do
      [ "$side" = full ] && ct=$((k * 2)) || ct=$((k * 2 + 1))
      elapsed_ms sw_timed "$swdir/deploy-$side.kb" "$bin" --config "$swdir/$side/config.yaml" \
        deploy "w$ct" -c "ct$ct" -d "w$ct.example.com" -p 8080 >>"$swdir/deploy-$side.ms"
    done
    for side in full empty; do
      [ "$side" = full ] && ct=$((k * 2)) || ct=$((k * 2 + 1))
      elapsed_ms sw_timed "$swdir/delete-$side.kb" "$bin" --config "$swdir/$side/config.yaml" \
        delete "w$ct" >>"$swdir/delete-$side.ms"
    done
  done
  for verb in deploy delete; do
    o="$(median "$swdir/$verb-full.ms")"
    r="$(median "$swdir/$verb-empty.ms")"
    q="$(ratio "$o" "$r")"
    row "$verb beside 50,000 routes (file)" "${o} ms" "${r} ms (empty store)" "${q}x" "<= 1.5x" \
      "$(at_most "$q" 1.5)"
    pk="$(median "$swdir/$verb-full.kb")"
    pq="$(ratio "$pk" "$file_kb")"
    row "$verb beside 50,000 routes, peak memory" "$((pk / 1024)) MB" \
      "$((file_kb / 1024)) MB (the Traefik file; empty store's peak: $(($(median "$swdir/$verb-empty.kb") / 1024)) MB)" \
      "${pq}x" "<= 3x" "$(at_most "$pq" 3)"
  done
  unset TUNNELSMITH_TEST_ROOT

  # --- doctor of 50,000 services in 100 containers, nothing to find ---
  dd="$swdir/doctor"
  sw_config "$dd"
  sw_services "$dd/store.db" 50000 10000 100 ct
  sc_routes_file "$dd/traefik.yaml" 50000 10000
  container_root "$dd/root" 100
  installed_frpc "$dd/root" 100
  # Its frpc answers `status` as frpc 0.52.0 does, with every proxy of its frpc.ini running.
  cat >"$dd/frpc" <<'FRPC'
#!/bin/sh
if [ "$1" = --version ]; then echo 0.52.0; exit 0; fi
if [ "$1" = status ]; then
  echo "TCP"
  echo "Name    Status    LocalAddress    Plugin    RemoteAddress    Error"
  awk -F' *= *' '/^\[/ { name = substr($0, 2, length($0) - 2) }
    $1 == "remote_port" && name != "common" { print name "    running    127.0.0.1:8080        127.0.0.1:" $2 }' "$3"
  exit 0
fi
echo "frpc stand-in: $*"
FRPC
  chmod 755 "$dd/frpc"
  for i in $(seq 0 99); do cp "$dd/frpc" "$dd/root/containers/ct$i/opt/frp/frp_0.52.0_linux_amd64/frpc"; done
  export TUNNELSMITH_TEST_ROOT="$dd/root"
  # The repair writes every container's frpc.ini and unit from the stored services; after it
  # the doctor finds nothing.
  sw_timed /dev/null "$bin" --config "$dd/config.yaml" doctor --fix || true
  sw_recorder "$dd/rec"
  PATH="$dd/rec/bin:$PATH" "$bin" --config "$dd/config.yaml" doctor >"$dd/found" 2>/dev/null || true
  if [ "$(cat "$dd/found")" != "No inconsistencies found" ]; then
    pending "doctor, 50,000 services in 100 containers" "<= 1.2x" \
      "the doctor finds inconsistencies in the bench's store: $(head -c 200 "$dd/found")"
  else
    dfile_kb=$(($(stat -c %s "$dd/traefik.yaml") / 1024))
    : >"$dd/peak.kb"
    dr_ours() { sw_timed "$dd/peak.kb" "$bin" --config "$dd/config.yaml" doctor; }
    dr_floor() { sw_replay "$dd/root" "$dd/rec/commands" 4; }
    alternate doctor "$runs" dr_ours dr_floor
    o="$(median "$work/doctor.ours")"
    r="$(median "$work/doctor.ref")"
    q="$(ratio "$o" "$r")"
    ncmd=$(($(tr -cd '\0' <"$dd/rec/commands" | wc -c) / 2))
    row "doctor, 50,000 services in 100 containers" "${o} ms" \
      "${r} ms (its $ncmd container commands, 4 at a time)" "${q}x" "<= 1.2x" "$(at_most "$q" 1.2)"
    pk="$(median "$dd/peak.kb")"
    pq="$(ratio "$pk" "$dfile_kb")"
    row "doctor, 50,000 services, peak memory" "$((pk / 1024)) MB" \
      "$((dfile_kb / 1024)) MB (the Traefik file)" "${pq}x" "<= 3x" "$(at_most "$pq" 3)"
  fi
  unset TUNNELSMITH_TEST_ROOT

  # --- one registration through serve with 50,000 services stored ---
  # sw_serve DIR ROOT: a serve (no health rounds) on the store of DIR, containers in ROOT, every
  # exec recorded in DIR/rec/commands; its port in $rgport, its pid in $rgpid.
  sw_serve() {
    rgport="$(free_port)"
    cat >>"$1/config.yaml" <<CONFIG
server:
  host: 127.0.0.1
  port: $rgport
  token: bench-registration-token
health:
  interval: 0
CONFIG
    sw_recorder "$1/rec"
    TUNNELSMITH_TEST_ROOT="$2" PATH="$1/rec/bin:$PWD/tests/fixtures/incus:$PATH" \
      "$bin" --config "$1/config.yaml" serve >"$1/serve.out" 2>"$1/serve.err" &
    pids+=($!)
    rgpid=$!
    wait_http "http://127.0.0.1:$rgport/api/stats" 300
  }
  rd="$swdir/register"
  sw_config "$rd"
  sw_services "$rd/store.db" 50000 10000 0 stored
  sc_routes_file "$rd/traefik.yaml" 50000 10000
  container_root "$rd/root" $((runs * 2 + 1))
  installed_frpc "$rd/root" $((runs * 2 + 1))
  # The same registrations into a serve with an empty store, in containers of their own.
  sw_config "$swdir/register-empty"
  sw_serve "$swdir/register-empty" "$rd/root"
  emptyport="$rgport"
  emptypid="$rgpid"
  # serve's start-up check reads the containers of the 50,000 services (none of them exists).
  sw_serve "$rd" "$rd/root"
  # The commands of one registration (into ct0), then one replay of them alone per run.
  : >"$rd/rec/commands"
  sw_register "$rgport" r0 ct0
  cp "$rd/rec/commands" "$rd/one.commands"
  rnext=1
  rg_ours() { sw_register "$rgport" "r$rnext" "ct$rnext" && rnext=$((rnext + 1)); }
  rg_floor() { sw_replay "$rd/root" "$rd/one.commands" 1; }
  alternate regscale "$runs" rg_ours rg_floor
  o="$(median "$work/regscale.ours")"
  r="$(median "$work/regscale.ref")"
  q="$(ratio "$o" "$r")"
  ncmd=$(($(tr -cd '\0' <"$rd/one.commands" | wc -c) / 2))
  row "one registration through serve, 50,000 services stored" "${o} ms" \
    "${r} ms (its $ncmd container commands in a row)" "${q}x" "<= 2x" "$(at_most "$q" 2)"
  enext=$((runs + 1))
  rg_empty() { sw_register "$emptyport" "e$enext" "ct$enext" && enext=$((enext + 1)); }
  alternate regempty "$runs" rg_empty rg_floor
  e="$(median "$work/regempty.ours")"
  r="$(median "$work/regempty.ref")"
  row "one registration through serve, empty store (what the row above adds to)" "${e} ms" \
    "${r} ms (the same container commands)" "$(ratio "$e" "$r")x" "-" "-"
  kill "$rgpid" "$emptypid" 2>/dev/null || true
  export HOME="$sw_home"
fi

# 10 parallel registrations into 10 containers whose stand-in `incus` sleeps 1 s per command,
# against one registration alone, on a running `serve` (POST /api/register with curl).

# register_one PORT NAME CONTAINER: one registration; fails unless it succeeded.
register_one() {
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' \
    -H 'Authorization: Bearer bench-registration-token' \
    --data "{\"service_name\":\"$2\",\"container_name\":\"$3\",\"domain\":\"$2.example.com\",\"local_port\":8080}" \
    "http://127.0.0.1:$1/api/register"
}

endpoint=404
if ! placeholder serve; then
  rdir="$work/register"
  mkdir -p "$rdir"
  rport="$(free_port)"
  serve_config "$rdir" "$rport"
  # serve_config turns health rounds off: a round reads every container, a second late here, and
  # one that fell into a run would measure the checker against the registrations.
  "$bin" --config "$rdir/config.yaml" init >/dev/null 2>&1
  # Every registration gets a container of its own, where frpc is installed already: the
  # stand-in's download and unpacking run on this machine's own cores (some 0.5 s of CPU each),
  # which ten at once on two cores would measure instead of serve.
  container_root "$rdir/root" $((runs * 11))
  installed_frpc "$rdir/root" $((runs * 11))
  (
    export PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$rdir/root"
    export TUNNELSMITH_FAKE_INCUS_DELAY=1
    # serve's start-up check reads every container, each command a second late here.
    start_serve "$rdir" "$bin" "$rport" $((runs * 11 + 30))
    echo "$serve_pid" >"$rdir/serve.pid"
  )
  pids+=("$(cat "$rdir/serve.pid")")
  endpoint="$(curl -s -o /dev/null -w '%{http_code}' -X POST --data '{}' "http://127.0.0.1:$rport/api/register")"
fi
if [ "${endpoint:-404}" = 404 ]; then
  pending "10 parallel registrations, incus 1 s per command" "<= 1.1x" \
    "the registration endpoint is not served yet (POST /api/register answers 404)"
else
  next=0
  reg_one() { register_one "$rport" "one$next" "ct$next" && next=$((next + 1)); }
  reg_ten() {
    local p=() i ok=0
    for i in $(seq "$next" $((next + 9))); do
      register_one "$rport" "ten$i" "ct$i" &
      p+=($!)
    done
    next=$((next + 10))
    for i in "${p[@]}"; do wait "$i" || ok=1; done
    return "$ok"
  }
  at_start="$(grep -cx 'exec ct0' "$rdir/root/incus.log" || true)"  # the start-up check's
  alternate register "$runs" reg_ten reg_one
  ro="$(median "$work/register.ours")"
  rr="$(median "$work/register.ref")"
  rratio="$(ratio "$ro" "$rr")"
  row "10 parallel registrations, incus 1 s per command" "$(awk -v v="$ro" 'BEGIN { printf "%.2f s", v / 1000 }')" \
    "$(awk -v v="$rr" 'BEGIN { printf "%.2f s (one alone)", v / 1000 }')" "${rratio}x" "<= 1.1x" \
    "$(at_most "$rratio" 1.1)"

  # The stand-in's own floor, without serve: as many container commands as one registration ran
  # (its container's lines in incus.log since the start-up check), in a row, ten such rows at
  # once against one alone.
  per=$(($(grep -cx 'exec ct0' "$rdir/root/incus.log" || true) - at_start))
  stand_in_row() {  # stand_in_row CONTAINER: the commands of one registration, one after another
    local k
    for k in $(seq "$per"); do
      PATH="$PWD/tests/fixtures/incus:$PATH" TUNNELSMITH_TEST_ROOT="$rdir/root" \
        TUNNELSMITH_FAKE_INCUS_DELAY=1 incus exec "$1" -- bash -c 'test -x /opt/frp' || return 1
    done
  }
  floor_one() { stand_in_row ct0; }
  floor_ten() {
    local p=() i ok=0
    for i in $(seq 0 9); do
      stand_in_row "ct$i" &
      p+=($!)
    done
    for i in "${p[@]}"; do wait "$i" || ok=1; done
    return "$ok"
  }
  alternate floor "$runs" floor_ten floor_one
  fo="$(median "$work/floor.ours")"
  fr="$(median "$work/floor.ref")"
  row "the stand-in alone, 10 rows of $per commands at once (the floor of the row above)" \
    "$(awk -v v="$fo" 'BEGIN { printf "%.2f s", v / 1000 }')" \
    "$(awk -v v="$fr" 'BEGIN { printf "%.2f s (one row alone)", v / 1000 }')" \
    "$(ratio "$fo" "$fr")x" "-" "-"
fi

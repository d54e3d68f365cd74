# `ports` on the 60,000-port pool, whole process, against the sqlite3 shell running the same four
# counts.
ports_setup() {
  mkdir -p "$work/ports"
  printf 'database:\n  path: %s/ports/ports.db\nport_pool:\n  start: 5536\n  end: 65535\n' \
    "$work" >"$work/ports/config.yaml"
  "$bin" --config "$work/ports/config.yaml" init >/dev/null 2>&1
}
ports_ours() { "$bin" --config "$work/ports/config.yaml" ports >"$work/ports/ours.out" 2>/dev/null; }
ports_ref() {
  sqlite3 "$work/ports/ports.db" "SELECT count(*) FROM ports; \
SELECT count(*) FROM ports WHERE status = 'free'; SELECT count(*) FROM ports WHERE status = 'used'; \
SELECT count(*) FROM ports WHERE status = 'reserved';" >"$work/ports/ref.out"
}

ports_setup
alternate ports "$runs" ports_ours ports_ref
ports_o="$(median "$work/ports.ours")"
ports_r="$(median "$work/ports.ref")"
ports_ratio="$(ratio "$ports_o" "$ports_r")"
row "ports, 60,000-port pool" "${ports_o} ms" "${ports_r} ms (sqlite3 shell)" "${ports_ratio}x" \
  "<= 1.2x" "$(at_most "$ports_ratio" 1.2)"

# `list` of 1,000 services, whole process, against the sqlite3 shell selecting the same rows.
list_setup() {
  mkdir -p "$work/list"
  printf 'database:\n  path: %s/list/list.db\nport_pool:\n  start: 20000\n  end: 20999\n' \
    "$work" >"$work/list/config.yaml"
  "$bin" --config "$work/list/config.yaml" init >/dev/null 2>&1
  local now
  now="$(date '+%Y-%m-%d %H:%M:%S.%N%:z')"
  {
    echo "BEGIN;"
    for i in $(seq 0 999); do
      echo "UPDATE ports SET status='used', service_name='svc$i', container_name='ct$i', domain='svc$i.example.com' WHERE port=$((20000 + i));"
      echo "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, created_at, updated_at) VALUES ('svc$i', 'ct$i', 'svc$i.example.com', 8080, $((20000 + i)), 'active', '$now', '$now');"
    done
    echo "COMMIT;"
  } | sqlite3 "$work/list/list.db"
}
list_ours() { "$bin" --config "$work/list/config.yaml" list >"$work/list/ours.out" 2>/dev/null; }
list_ref() {
  sqlite3 "$work/list/list.db" \
    'SELECT * FROM services ORDER BY created_at DESC' >"$work/list/ref.out"
}

if placeholder list; then
  pending "list, 1,000 services" "<= 1.2x" "list lands with the deploy branch"
else
  list_setup
  alternate list "$runs" list_ours list_ref
  list_o="$(median "$work/list.ours")"
  list_r="$(median "$work/list.ref")"
  list_ratio="$(ratio "$list_o" "$list_r")"
  row "list, 1,000 services" "${list_o} ms" "${list_r} ms (sqlite3 shell)" "${list_ratio}x" \
    "<= 1.2x" "$(at_most "$list_ratio" 1.2)"
fi

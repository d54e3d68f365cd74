#!/usr/bin/env bash
# Times `tunnelsmith init` of 60,000 ports (600 inserts of 100 value lists in one transaction,
# the statement trace sent to a file) against the sqlite3 shell running the same schema
# statements and the same 600 inserts in one transaction with the same synchronous setting,
# both from an empty file. Runs alternate; prints the medians and their ratio.
#   bench/init_pool.sh [BINARY] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(realpath "${1:-build/tunnelsmith}")"
runs="${2:-9}"
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 shell (apt-get install sqlite3)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf 'database:\n  path: %s/ours.db\nport_pool:\n  start: 5536\n  end: 65535\n' "$work" \
  >"$work/config.yaml"

now="$(date '+%Y-%m-%d %H:%M:%S.%N%:z')"
{
  echo "PRAGMA synchronous = NORMAL;"
  echo 'CREATE TABLE `ports` (`id` integer PRIMARY KEY AUTOINCREMENT,`port` integer NOT NULL,`status` text NOT NULL,`service_name` text,`container_name` text,`domain` text,`created_at` datetime,`updated_at` datetime);'
  echo 'CREATE INDEX `idx_ports_status` ON `ports`(`status`);'
  echo 'CREATE UNIQUE INDEX `idx_ports_port` ON `ports`(`port`);'
  echo 'CREATE TABLE `services` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL,`container_name` text NOT NULL,`domain` text NOT NULL,`local_port` integer NOT NULL,`remote_port` integer NOT NULL,`status` text NOT NULL,`f_rpc_status` text,`last_check` datetime,`created_at` datetime,`updated_at` datetime);'
  echo 'CREATE UNIQUE INDEX `idx_services_name` ON `services`(`name`);'
  echo 'CREATE TABLE `logs` (`id` integer PRIMARY KEY AUTOINCREMENT,`service_id` integer,`action` text NOT NULL,`status` text NOT NULL,`message` text,`created_at` datetime);'
  echo "BEGIN;"
  awk -v now="$now" 'BEGIN {
    q = "\047"
    for (b = 0; b < 600; b++) {
      s = "INSERT INTO `ports` (`port`,`status`,`service_name`,`container_name`,`domain`,`created_at`,`updated_at`) VALUES "
      for (i = 0; i < 100; i++) {
        s = s (i ? "," : "") "(" (5536 + b * 100 + i) "," q "free" q "," q q "," q q "," q q "," q now q "," q now q ")"
      }
      print s " RETURNING `id`;"
    }
  }'
  echo "COMMIT;"
} >"$work/shell.sql"

elapsed_ms() {  # runs "$@", prints its wall-clock time in milliseconds
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
ours() { "$bin" --config "$work/config.yaml" init >"$work/trace.txt" 2>/dev/null; }
shell() { sqlite3 "$work/shell.db" <"$work/shell.sql" >/dev/null; }

for _ in $(seq "$runs"); do
  rm -f "$work"/ours.db* "$work"/shell.db*
  elapsed_ms ours >>"$work/ours.ms"
  elapsed_ms shell >>"$work/shell.ms"
done

rows="$(sqlite3 "$work/ours.db" 'SELECT count(*) FROM ports')"
[ "$rows" = 60000 ] || { echo "init stored $rows ports, not 60000" >&2; exit 1; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
o="$(median "$work/ours.ms")"
s="$(median "$work/shell.ms")"
echo "init of 60,000 ports, median of $runs runs:"
echo "  tunnelsmith init  ${o} ms (trace $(wc -c <"$work/trace.txt") bytes to a file)"
echo "  sqlite3 shell     ${s} ms"
awk -v o="$o" -v s="$s" 'BEGIN { printf "  ratio             %.2fx\n", o / s }'

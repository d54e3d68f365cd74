# init of a 60,000-port pool, trace to a file, against the sqlite3 shell running the same 600
# inserts in one transaction (bench/init_pool.sh does the alternating runs).
init_out="$(bench/init_pool.sh "$bin" "$runs")"
init_ours="$(awk '/tunnelsmith init/ { print $3 }' <<<"$init_out")"
init_ref="$(awk '/sqlite3 shell/ { print $3 }' <<<"$init_out")"
init_ratio="$(ratio "$init_ours" "$init_ref")"
row "init, 60,000 ports" "${init_ours} ms" "${init_ref} ms (sqlite3 shell)" "${init_ratio}x" \
  "<= 1.5x" "$(at_most "$init_ratio" 1.5)"

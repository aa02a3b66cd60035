#!/usr/bin/env bash
# Authenticated reads that write nothing: GET /api/v1/sync/key-envelope with a bearer token
# (session check: session row, user row; last_seen is recent, so it is not rewritten), on
# SQLite and on PostgreSQL. 64 connections, wrk. References from the same run: nginx serving
# its 33-byte file; GET /api/v1/server of the same server (no database); on PostgreSQL the
# same two SELECTs sent directly with libpq over the pool's 8 connections (bench/pg_raw_reads).
# The references of each engine run just before and just after its figure, which is held
# against their mean, so that a machine whose speed drifts moves both alike. The size of the
# SQLite write-ahead log is reported after the run.
# The sync routes limit each account's requests, so the reads go round enough seeded accounts
# (one session each, a new token with every request: tokens.lua) that none of them meets the
# limit; /api/v1/server is loaded through the same script, so the client does the same work for
# both. A figure with any answer that was not 2xx is marked as an invalid run.
# Usage: bench/load/authed_reads.sh BUILD_DIR   (about 50 s)
source "$(dirname "$0")/harness.sh"
need_tools
seconds=${KORVEL_LOAD_SECONDS:-5}
start_nginx
echo "$(machine_line)"

measure() {
  local url=$1 out=$work/wrk.txt
  shift
  wrk -t4 -c64 -d"${seconds}s" --latency "$@" "$url" >"$out"
  echo "$(wrk_rps "$out") $(wrk_percentiles "$out") $(wrk_non2xx "$out")"
}

nginx_figure=$(measure "http://127.0.0.1:$nginx_port/healthz")
read -r n_rps _ n_p99 _ <<<"$nginx_figure"
printf '%-28s %8s req/s p99 %6s ms\n' "nginx 33-byte file" "$n_rps" "$n_p99"

# measure_tokens PATH: measure through tokens.lua over the accounts in $work/tokens.
measure_tokens() {
  KORVEL_TOKENS=$work/tokens KORVEL_PATH=$1 KORVEL_THREADS=4 \
    measure "http://127.0.0.1:$server_port$1" -s "$here/tokens.lua"
}

run_engine() {
  local label=$1 engine=$2 target accounts
  start_server "reads-$label" "$engine"
  target=$server_dir
  [[ $engine != sqlite ]] && target=$engine
  # Bounded by what nginx answers from memory, which a read of the database does not reach.
  accounts=$(accounts_for "$n_rps" "$seconds")
  seed_accounts "$target" "$accounts" "reader$label-" "$work/tokens"
  local first_token
  first_token=$(head -n1 "$work/tokens")
  local url=http://127.0.0.1:$server_port/api/v1/sync/key-envelope
  curl -fsS -H "Authorization: Bearer $first_token" "$url" >/dev/null
  local before after s_first s_second p_first p_second
  raw_pairs() {
    "$build/bench/pg_raw_reads" "$engine" "$seconds" 8 "$(sha256_text "$first_token")" |
      sed -n 's/.*pairs_per_second=\([0-9]*\).*/\1/p'
  }
  local seen="SELECT COUNT(*), MAX(last_seen), SUM(last_seen) FROM kr_sessions;"
  read -r s_first _ s_p99 _ <<<"$(measure_tokens /api/v1/server)"
  [[ $engine != sqlite ]] && p_first=$(raw_pairs)
  before=$(echo "$seen" | run_sql "$target")
  read -r rps p50 p99 bad <<<"$(measure_tokens /api/v1/sync/key-envelope)"
  after=$(echo "$seen" | run_sql "$target")
  local extra=""
  if [[ $engine == sqlite ]]; then
    extra=" | wal $(wal_kib "$target") KiB"
  else
    p_second=$(raw_pairs)
    local pairs=$(((p_first + p_second) / 2))
    extra=" | raw libpq pairs (8 connections) $pairs/s ($p_first, $p_second), ratio $(ratio "$rps" "$pairs") %"
  fi
  read -r s_second _ _ _ <<<"$(measure_tokens /api/v1/server)"
  local s_rps=$(((s_first + s_second) / 2))
  printf '%-28s %8s req/s p50 %6s ms p99 %6s ms (%s not 2xx, %s accounts) | /api/v1/server %s req/s (%s, %s) p99 %s ms, ratio %s %% | nginx ratio %s %%%s%s%s\n' \
    "key-envelope on $label" "$rps" "$p50" "$p99" "$bad" "$accounts" "$s_rps" "$s_first" "$s_second" "$s_p99" "$(ratio "$rps" "$s_rps")" \
    "$(ratio "$rps" "$n_rps")" "$extra" "$([[ $before == "$after" ]] || echo ' (last_seen was rewritten!)')" "$(verdict "$bad")"
  stop_pid "$server_pid"
}

run_engine sqlite sqlite
start_postgres
if [[ -n $pg_url ]]; then
  psql "$pg_url" -qAtc "CREATE DATABASE bench_reads" >/dev/null
  run_engine postgres "${pg_url/\/postgres\?//bench_reads?}"
else
  echo "key-envelope on postgres: skipped (no PostgreSQL server binaries)"
fi

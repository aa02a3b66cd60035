#!/usr/bin/env bash
# Resident memory of the service (VmRSS): idle after start, after 100,000 requests, and after a
# second 100,000, which shows whether it keeps growing. Each round is 90,000 GET /api/v1/server
# and 10,000 authenticated GET /api/v1/account on SQLite, 64 connections (h2load speaking
# HTTP/1.1). The authenticated reads use one session, so they go to a route outside the sync
# routes' per-account request limit, which would answer nearly all of them 429. Before the rounds, 1,024 connections that each make one request and close,
# and the figure 10 s after they have gone, against the idle one.
# Usage: bench/load/memory.sh BUILD_DIR   (about 40 s)
source "$(dirname "$0")/harness.sh"
need_tools
echo "$(machine_line)"
start_server memory sqlite
sleep 1
idle=$(rss_kib "$server_pid")
seed_user "$server_dir" keeper
seed_session "$server_dir" "$user_id"

round() {
  local out=$work/h2.txt
  h2load --h1 -t4 -c64 -n 90000 "http://127.0.0.1:$server_port/api/v1/server" >"$out" 2>&1
  local ok1 ok2
  ok1=$(awk '/^status codes:/ {gsub(",", "", $3); print $3}' "$out")
  h2load --h1 -t4 -c64 -n 10000 -H "Authorization: Bearer $session_token" \
    "http://127.0.0.1:$server_port/api/v1/account" >"$out" 2>&1
  ok2=$(awk '/^status codes:/ {gsub(",", "", $3); print $3}' "$out")
  # Past the idle trim's next turn (it looks every 2 s), so both rounds are read after it.
  sleep 5
  echo "$((ok1 + ok2)) $(rss_kib "$server_pid")"
}

ulimit -n 8192 2>/dev/null || true
h2load --h1 -t4 -c1024 -n1024 "http://127.0.0.1:$server_port/api/v1/server" >"$work/h2.txt" 2>&1
ok_c=$(awk '/^status codes:/ {gsub(",", "", $3); print $3}' "$work/h2.txt")
peak_c=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
sleep 10
after_c=$(rss_kib "$server_pid")
read -r ok_a after_a <<<"$(round)"
read -r ok_b after_b <<<"$(round)"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo "rss 10 s after 1,024 one-request connections closed ($ok_c 2xx) $(mib "$after_c") MiB (peak $(mib "$peak_c") MiB), $(mib $((after_c - idle))) MiB above idle | wal $(wal_kib "$server_dir") KiB"
echo "rss idle $(mib "$idle") MiB | after 100,000 requests ($ok_a answered 2xx) $(mib "$after_a") MiB | after 200,000 ($((ok_a + ok_b)) 2xx) $(mib "$after_b") MiB | growth in the second round $(mib $((after_b - after_a))) MiB"

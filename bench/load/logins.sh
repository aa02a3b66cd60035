#!/usr/bin/env bash
# Logins per second against the bound of four Argon2id verifications at once (the four login
# permits), both measured in this run. The users are made by the service's registration route,
# so their stored hashes are the ones it produces.
# Usage: bench/load/logins.sh BUILD_DIR   (about 25 s)
source "$(dirname "$0")/harness.sh"
need_tools
seconds=${KORVEL_LOAD_SECONDS:-8}
sec_bench=$build/bench/security_bench
[[ -x $sec_bench ]] || { echo "no $sec_bench; build with -DKORVEL_BENCH=ON" >&2; exit 1; }
echo "$(machine_line)"

# items_per_second (csv column 7) of four verifications at once, in total. Measured just before
# and just after the logins, and the logins held against the mean: the verification's speed
# drifts with the machine's other load more than anything else in this figure.
verifications() {
  "$sec_bench" --benchmark_filter='BM_VerifyPassword/.*threads:4' --benchmark_min_time=2 \
    --benchmark_format=csv 2>/dev/null | awk -F, 'NR > 1 && /threads:4/ {printf "%.1f\n", $7}'
}

start_server logins sqlite '"registration":true'
password='load-password-1'
: >"$work/users"
for i in 1 2 3 4; do
  curl -fsS --interface "127.2.0.$i" -H 'Content-Type: application/json' \
    --data "{\"name\":\"loader$i\",\"password\":\"$password\"}" \
    "http://127.0.0.1:$server_port/api/v1/auth/register" >/dev/null
  echo "loader$i" >>"$work/users"
done
bound_before=$(verifications)
result=$(node "$here/login_load.mjs" "$server_port" "$seconds" 4 "$work/users" "$password")
bound_after=$(verifications)
bound=$(awk -v a="$bound_before" -v b="$bound_after" 'BEGIN {printf "%.1f\n", (a + b) / 2}')
echo "bound: four verifications at once, $bound verifications/s (before $bound_before, after $bound_after)"
read -r ok took other < <(node -e 'const r = JSON.parse(process.argv[1]); console.log(r.ok, r.seconds.toFixed(2), JSON.stringify(r.other))' "$result")
rate=$(awk -v n="$ok" -v s="$took" 'BEGIN {printf "%.1f\n", n / s}')
events=$(echo "SELECT COUNT(*) FROM kr_events WHERE action='login' AND status=200;" | run_sql "$server_dir")
echo "logins: $ok answered 200 in $took s = $rate/s (other answers: $other; $events login events) | ratio to bound $(ratio "$rate" "$bound") %"

#!/usr/bin/env bash
# The HTTP stack: GET /healthz of the service against nginx serving a file of the same 33 bytes,
# 64 connections, over HTTP/1.1 (wrk), HTTP/2 without TLS and HTTP/2 over TLS (h2load); and
# /api/v1/server (the stack without the database) over each; /healthz also against
# /api/v1/server of the same server in the same run, and at 1,024 connections.
# Usage: bench/load/http_stack.sh BUILD_DIR   (about 40 s)
source "$(dirname "$0")/harness.sh"
need_tools
seconds=${KORVEL_LOAD_SECONDS:-5}
start_nginx
start_server http sqlite
plain_port=$server_port
plain_pid=$server_pid
start_server https sqlite "\"tls_cert\":\"$work/tls.crt\",\"tls_key\":\"$work/tls.key\""
tls_port=$server_port

echo "$(machine_line)"
curl -fsS "http://127.0.0.1:$plain_port/healthz" >/dev/null

# wrk: requests/s, p50, p99 and the count of answers that were not 2xx.
h1() {
  local url=$1 out=$work/wrk.txt connections=${2:-64}
  wrk -t4 -c"$connections" -d"${seconds}s" --latency "$url" >"$out"
  echo "$(wrk_rps "$out") $(wrk_percentiles "$out") $(wrk_non2xx "$out")"
}
# h2load: the same four figures; the percentiles come from its per-request log (start time,
# status, duration in microseconds), since its summary has none.
h2() {
  local url=$1 streams=${2:-1} out=$work/h2.txt log=$work/h2.log
  rm -f "$log"
  h2load -t4 -c64 -m"$streams" -D "$seconds" --log-file="$log" "$url" >"$out" 2>&1 || true
  local rps ok
  rps=$(awk '/^finished in/ {gsub(",", "", $4); printf "%.0f\n", $4}' "$out")
  ok=$(awk '/^status codes:/ {gsub(",", "", $3); print $3}' "$out")
  local total
  total=$(awk '/^requests:/ {print $2}' "$out")
  # The log has one line per request: start time, status, duration in microseconds.
  local p50 p99
  read -r p50 p99 < <(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {if (NR) printf "%.2f %.2f\n", v[int(NR*0.5)+0]/1000, v[int(NR*0.99)+0]/1000; else print "n/a n/a"}')
  echo "$rps $p50 $p99 $((total - ok))"
}

report() {
  local name=$1 ours=$2 ref=$3
  read -r k_rps k_p50 k_p99 k_bad <<<"$ours"
  read -r n_rps n_p50 n_p99 n_bad <<<"$ref"
  printf '%-22s korvel %8s req/s p50 %6s ms p99 %6s ms (%s not 2xx) | nginx %8s req/s p99 %6s ms | ratio %s %%\n' \
    "$name" "$k_rps" "$k_p50" "$k_p99" "$k_bad" "$n_rps" "$n_p99" "$(ratio "$k_rps" "$n_rps")"
}

report "healthz HTTP/1.1" "$(h1 "http://127.0.0.1:$plain_port/healthz")" "$(h1 "http://127.0.0.1:$nginx_port/healthz")"
report "healthz h2c" "$(h2 "http://127.0.0.1:$plain_port/healthz")" "$(h2 "http://127.0.0.1:$nginx_h2c_port/healthz")"
report "healthz h2 over TLS" "$(h2 "https://127.0.0.1:$tls_port/healthz")" "$(h2 "https://127.0.0.1:$nginx_tls_port/healthz")"
# The same stack without the database: /api/v1/server reads only the settings.
server_info=$(h1 "http://127.0.0.1:$plain_port/api/v1/server")
report "server info HTTP/1.1" "$server_info" "$(h1 "http://127.0.0.1:$nginx_port/healthz")"
# HTTP/2 with ten streams in flight per connection, as browsers and sync clients use it.
report "server info h2c -m10" "$(h2 "http://127.0.0.1:$plain_port/api/v1/server" 10)" "$(h2 "http://127.0.0.1:$nginx_h2c_port/healthz" 10)"
report "server info h2 -m10" "$(h2 "https://127.0.0.1:$tls_port/api/v1/server" 10)" "$(h2 "https://127.0.0.1:$nginx_tls_port/healthz" 10)"
read -r h_rps _ h_p99 _ <<<"$(h1 "http://127.0.0.1:$plain_port/healthz")"
read -r s_rps _ s_p99 _ <<<"$server_info"
printf '%-22s korvel %8s req/s p99 %6s ms | /api/v1/server %8s req/s p99 %6s ms | ratio %s %%\n' \
  "healthz vs server info" "$h_rps" "$h_p99" "$s_rps" "$s_p99" "$(ratio "$h_rps" "$s_rps")"
ulimit -n 8192 2>/dev/null || true
report "healthz 1,024 conns" "$(h1 "http://127.0.0.1:$plain_port/healthz" 1024)" "$(h1 "http://127.0.0.1:$nginx_port/healthz" 1024)"
echo "wal after the runs: $(wal_kib "$work/http") KiB"
kill -0 "$plain_pid"

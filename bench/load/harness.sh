# Shared pieces of the load benchmarks, sourced by each bench/load/*.sh (not run on its own).
# Everything listens on 127.0.0.1 only, lives in one temporary directory and is stopped by pid
# when the script exits.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
build=$(cd "$build" && pwd)
bin=$build/korvel-sync-server
[[ -x $bin ]] || { echo "no server binary at $bin; build the release tree first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-load.XXXXXX")
started_pids=()
pg_dir=""

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -n $pg_dir ]]; then "$root/tests/pg/pg-server" stop "$pg_dir" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The benchmark tools are installed here, not by scripts/install-deps: nothing else needs them.
need_tools() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
  command -v h2load >/dev/null || missing+=(nghttp2-client)
  command -v sqlite3 >/dev/null || missing+=(sqlite3)
  command -v curl >/dev/null || missing+=(curl)
  if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    if [[ $(id -u) -eq 0 ]]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
        { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
    else
      sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
    fi
  fi
  # The package may start its own instance on port 80; that one is not ours to stop, and the
  # benchmark never talks to it.
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

wait_port() {
  local port=$1 pid=${2:-}
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then echo "process $pid ended before port $port answered" >&2; return 1; fi
    sleep 0.1
  done
  echo "port $port did not answer" >&2
  return 1
}

# start_server NAME ENGINE [extra JSON members] -> sets server_port, server_pid, server_dir
# ENGINE is sqlite or a PostgreSQL URL.
start_server() {
  local name=$1 engine=$2 extra=${3:-}
  server_dir=$work/$name
  mkdir -p "$server_dir"
  chmod 700 "$server_dir"
  server_port=$(free_port)
  local db='"database":"sqlite"'
  if [[ $engine != sqlite ]]; then db="\"database\":\"postgres\",\"database_url\":\"$engine\""; fi
  local scheme=http
  [[ $extra == *tls_cert* ]] && scheme=https
  printf '{"listen":"127.0.0.1:%s","public_url":"%s://127.0.0.1:%s",%s%s}\n' \
    "$server_port" "$scheme" "$server_port" "$db" "${extra:+,$extra}" >"$server_dir/config.json"
  # run does not make a missing SQLite database anew; check does.
  "$bin" --data-dir "$server_dir" check >/dev/null 2>"$server_dir/stderr.log" || { cat "$server_dir/stderr.log" >&2; return 1; }
  "$bin" --data-dir "$server_dir" run >"$server_dir/stdout.log" 2>"$server_dir/stderr.log" &
  server_pid=$!
  started_pids+=("$server_pid")
  wait_port "$server_port" "$server_pid" || { cat "$server_dir/stderr.log" >&2; return 1; }
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# A self-signed ECDSA certificate for 127.0.0.1 in $work/tls.{crt,key}.
make_certificate() {
  [[ -f $work/tls.crt ]] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
  chmod 600 "$work/tls.key"
}

# start_nginx -> nginx_port (HTTP/1.1 and h2c), nginx_tls_port (h2 and HTTP/1.1 over TLS), nginx_pid.
# Serves one file, /healthz, with the same 33 bytes as the service's answer.
start_nginx() {
  need_tools
  make_certificate
  local dir=$work/nginx
  mkdir -p "$dir/root" "$dir/temp"
  chmod 711 "$work" "$dir"
  chmod 755 "$dir/root"
  printf '%s' '{"status":"ok","version":"0.1.0"}' >"$dir/root/healthz"
  nginx_port=$(free_port)
  nginx_h2c_port=$(free_port)
  nginx_tls_port=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/root;
  }
  server {
    listen 127.0.0.1:$nginx_h2c_port http2;
    root $dir/root;
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl http2;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    root $dir/root;
  }
}
EOF
  "$nginx_bin" -c "$dir/nginx.conf" -p "$dir" >"$dir/stdout.log" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  wait_port "$nginx_port" "$nginx_pid"
  wait_port "$nginx_tls_port" "$nginx_pid"
}

# Runs SQL on the SQLite file of a server's data directory, or on a PostgreSQL URL.
run_sql() {
  local target=$1
  if [[ $target == postgres* ]]; then
    psql "$target" -v ON_ERROR_STOP=1 -qAt
  else
    sqlite3 -bail -cmd '.timeout 15000' "$target/sync.sqlite"
  fi
}

sha256_text() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

# A throw-away PostgreSQL server (as the tests use) -> pg_url, or empty when there is none.
start_postgres() {
  pg_dir=$work/pg
  pg_url=""
  "$root/tests/pg/pg-server" start "$pg_dir" >/dev/null || { pg_dir=""; return 0; }
  [[ -f $pg_dir/url ]] && pg_url=$(cat "$pg_dir/url")
  return 0
}

# Size of the SQLite write-ahead log of a server's data directory, in KiB (0 when absent).
wal_kib() {
  local f=$1/sync.sqlite-wal
  if [[ -f $f ]]; then echo $(($(stat -c %s "$f") / 1024)); else echo 0; fi
}

# Resident set size of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wrk's latency distribution in milliseconds from its --latency output: "p50 p99".
wrk_percentiles() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { printf "%.2f %.2f\n", p50, p99 }' "$1"
}
wrk_rps() { awk '/^Requests\/sec:/ {printf "%.0f\n", $2}' "$1"; }
wrk_non2xx() { awk '/Non-2xx or 3xx responses:/ {print $5; f=1} END {if (!f) print 0}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f\n", 100 * a / b; else print "n/a" }'; }

machine_line() {
  echo "machine: $(nproc) x $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%dT%H:%MZ)"
}

new_token() { head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n'; }
new_uuid() { cat /proc/sys/kernel/random/uuid; }

# The stored sync key envelope of every seeded user, so that its key-envelope reads answer 200.
key_envelope='{"kdf":{"name":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA=="},"nonce":"bm9uY2Vub25jZTEy","wrapped_key":"d3JhcHBlZC1rZXktd3JhcHBlZC1rZXktd3JhcHBlZC1rZXk="}'

# seed_user TARGET NAME [PASS_HASH] -> user_id; the user has a sync key (generation 1).
seed_user() {
  local target=$1 name=$2 pass=${3:-not-a-hash}
  user_id=$(new_uuid)
  run_sql "$target" <<SQL
INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope)
VALUES('$user_id','$name','$name','','$pass','user','active',$(date +%s),0,1,'$key_envelope');
SQL
}

# seed_session TARGET USER_ID -> session_token; last_seen is now, so reads do not rewrite it.
seed_session() {
  local target=$1 user=$2 now
  now=$(date +%s)
  session_token=$(new_token)
  run_sql "$target" <<SQL
INSERT INTO kr_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,last_seen,expires)
VALUES('$(new_uuid)','$user','$(new_uuid)','load device','bench','$(sha256_text "$session_token")',$now,$now,$((now + 86400)));
SQL
}

# seed_accounts TARGET COUNT PREFIX TOKENS_FILE: COUNT users as seed_user makes them (named
# PREFIX1, PREFIX2, ...), each with one session as seed_session makes it; their bearer tokens go
# to TOKENS_FILE, one a line. One transaction, so that thousands take a second or two.
seed_accounts() {
  local target=$1 count=$2 prefix=$3 tokens=$4
  node -e '
    const crypto = require("crypto");
    const fs = require("fs");
    const [count, prefix, tokensPath, now, envelope] = process.argv.slice(1);
    const users = [], sessions = [], tokens = [];
    for (let i = 1; i <= Number(count); i++) {
      const id = crypto.randomUUID();
      const token = crypto.randomBytes(32).toString("base64url");
      const hash = crypto.createHash("sha256").update(token).digest("hex");
      tokens.push(token);
      users.push(`(\x27${id}\x27,\x27${prefix}${i}\x27,\x27${prefix}${i}\x27,\x27\x27,\x27not-a-hash\x27,\x27user\x27,\x27active\x27,${now},0,1,\x27${envelope}\x27)`);
      sessions.push(`(\x27${crypto.randomUUID()}\x27,\x27${id}\x27,\x27${crypto.randomUUID()}\x27,\x27load device\x27,\x27bench\x27,\x27${hash}\x27,${now},${now},${Number(now) + 86400})`);
    }
    fs.writeFileSync(tokensPath, tokens.join("\n") + "\n");
    const out = ["BEGIN;"];
    for (let i = 0; i < users.length; i += 500) {
      out.push("INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) VALUES " +
        users.slice(i, i + 500).join(",") + ";");
      out.push("INSERT INTO kr_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,last_seen,expires) VALUES " +
        sessions.slice(i, i + 500).join(",") + ";");
    }
    out.push("COMMIT;");
    process.stdout.write(out.join("\n") + "\n");' "$count" "$prefix" "$tokens" "$(date +%s)" "$key_envelope" >"$work/seed.sql"
  run_sql "$target" <"$work/seed.sql"
}

# The service's request limit of each account on the sync routes: a bucket of sync_burst
# requests, refilled at sync_per_second.
sync_burst=60
sync_per_second=20

# accounts_for RATE SECONDS: how many accounts a load of at most RATE requests a second for
# SECONDS spreads over so that none of them meets the limit above, with room for twice that
# (wrk's threads go round their own accounts and do not keep the same pace).
accounts_for() {
  awk -v r="$1" -v s="$2" -v b="$sync_burst" -v p="$sync_per_second" \
    'BEGIN { n = 2 * r * s / (b + p * s); n = (n == int(n)) ? n : int(n) + 1; print (n < 1 ? 1 : n) }'
}

# verdict NON2XX: nothing when every answer was 2xx; otherwise the mark that the figure beside it
# counts refused requests and does not stand.
verdict() {
  if [[ ${1:-0} != 0 ]]; then echo " | INVALID RUN: $1 answers not 2xx"; fi
}

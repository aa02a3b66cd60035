#!/usr/bin/env bash
# Bundle downloads (64 KiB and 1 MiB) and uploads (64 KiB, many users, each with its own
# generation chain) on SQLite. The reference of each is the same database work done directly
# on one connection with the same pragmas on the same file system (bench/raw_commit): for a
# download the bundle row of the same size read whole and the audit event committed; for an
# upload also the revision bump, the current generation and size, the user's total and the new
# bundle row, each with the statement the service runs on the database the service made. The
# reference runs just before and just after each figure and the figure is held against their
# mean, so that a machine whose speed drifts during the run (shared vCPUs, a virtual disk) moves
# both alike. The size of the write-ahead log is reported after each run.
# The sync routes limit each account's requests, so downloads go round enough accounts (each
# with its own copy of the bundle, uploaded through the service, and one session; a new token
# with every request: tokens.lua) that none of them meets the limit. A figure with any answer
# that was not 2xx is marked as an invalid run.
# Usage: bench/load/transfers.sh BUILD_DIR   (about 60 s)
source "$(dirname "$0")/harness.sh"
need_tools
seconds=${KORVEL_LOAD_SECONDS:-5}
connections=16
users=256
raw=$build/bench/raw_commit
[[ -x $raw ]] || { echo "no $raw; build with -DKORVEL_BENCH=ON" >&2; exit 1; }
echo "$(machine_line)"

raw_rate() { "$raw" "$work/raw" "$@" | sed -n 's/.*commits_per_second=\([0-9]*\).*/\1/p'; }
# raw_before ARGS...: the reference just before a figure, each time on a fresh database;
# raw_after ARGS...: again just after it, setting $raw_mean and $raw_pair ("before, after").
raw_before() { rm -rf "$work/raw"; raw_first=$(raw_rate "$@"); }
raw_after() {
  rm -rf "$work/raw"
  local second
  second=$(raw_rate "$@")
  raw_mean=$(((raw_first + second) / 2))
  raw_pair="$raw_first, $second"
}

start_server transfers sqlite
db=$server_dir

# An upload envelope with SIZE bytes of ciphertext, as a device sends it.
envelope() {
  node -e '
    const crypto = require("crypto");
    const c = crypto.randomBytes(Number(process.argv[1]));
    process.stdout.write(JSON.stringify({format_version: 1, nonce: crypto.randomBytes(12).toString("base64"),
      ciphertext: c.toString("base64"), sha256: crypto.createHash("sha256").update(c).digest("hex")}));' "$1"
}

# download SIZE LABEL MAX_RATE: MAX_RATE bounds the downloads a second the accounts are made for,
# well above what the service has reached (KORVEL_DOWNLOAD_MAX_RATE raises it for both sizes).
download() {
  local size=$1 label=$2 max_rate=${KORVEL_DOWNLOAD_MAX_RATE:-$3} accounts
  accounts=$(accounts_for "$max_rate" "$seconds")
  seed_accounts "$db" "$accounts" "down$label-" "$work/tokens-$label"
  envelope "$size" >"$work/body-$label.json"
  local url=http://127.0.0.1:$server_port/api/v1/sync/bundles/skins
  xargs -P 4 -I '{}' curl -fsS -o /dev/null -X PUT -H 'Authorization: Bearer {}' -H 'If-Match: "0"' \
    -H 'Content-Type: application/json' --data-binary "@$work/body-$label.json" "$url" <"$work/tokens-$label"
  local before after out=$work/wrk-$label.txt
  before=$(echo "SELECT COUNT(*) FROM kr_events WHERE action='download';" | run_sql "$db")
  raw_before download "$seconds" 64 "$size"
  KORVEL_TOKENS=$work/tokens-$label KORVEL_PATH=/api/v1/sync/bundles/skins KORVEL_THREADS=4 \
    wrk -t4 -c"$connections" -d"${seconds}s" --latency -s "$here/tokens.lua" "$url" >"$out"
  after=$(echo "SELECT COUNT(*) FROM kr_events WHERE action='download';" | run_sql "$db")
  local wal rps bad
  wal=$(wal_kib "$db")
  raw_after download "$seconds" 64 "$size"
  rps=$(wrk_rps "$out")
  bad=$(wrk_non2xx "$out")
  printf '%-18s %6s req/s p50 %s ms p99 %s ms (%s not 2xx, %s download events, %s accounts) | raw %s/s (%s), ratio %s %% | wal %s KiB%s\n' \
    "download $label" "$rps" $(wrk_percentiles "$out") "$bad" "$((after - before))" "$accounts" \
    "$raw_mean" "$raw_pair" "$(ratio "$rps" "$raw_mean")" "$wal" "$(verdict "$bad")"
}

download 65536 64KiB 12000
download 1048576 1MiB 3000

# Upload: $users users, each with a session; $connections threads of one connection each.
: >"$work/tokens"
for i in $(seq 1 "$users"); do
  seed_user "$db" "up$i"
  seed_session "$db" "$user_id"
  echo "$session_token" >>"$work/tokens"
done
envelope 65536 >"$work/upload.json"
before=$(echo "SELECT COUNT(*) FROM kr_events WHERE action='upload';" | run_sql "$db")
raw_before upload "$seconds" "$users" 65536
KORVEL_TOKENS=$work/tokens KORVEL_BODY=$work/upload.json KORVEL_THREADS=$connections \
  wrk -t"$connections" -c"$connections" -d"${seconds}s" --latency -s "$here/upload.lua" \
  "http://127.0.0.1:$server_port/" >"$work/wrk-up.txt"
after=$(echo "SELECT COUNT(*) FROM kr_events WHERE action='upload';" | run_sql "$db")
wal=$(wal_kib "$db")
raw_after upload "$seconds" "$users" 65536
rps=$(wrk_rps "$work/wrk-up.txt")
bad=$(wrk_non2xx "$work/wrk-up.txt")
printf '%-18s %6s req/s p50 %s ms p99 %s ms (%s; %s not 2xx, %s upload events) | raw %s/s (%s), ratio %s %% | wal %s KiB%s\n' \
  "upload 64KiB" "$rps" $(wrk_percentiles "$work/wrk-up.txt") "$(grep '^upload answers' "$work/wrk-up.txt" | cut -d: -f2 | xargs)" \
  "$bad" "$((after - before))" "$raw_mean" "$raw_pair" "$(ratio "$rps" "$raw_mean")" "$wal" "$(verdict "$bad")"

#!/usr/bin/env bash
# Backup and restore of a large instance, on SQLite and on PostgreSQL (a throw-away server as the
# tests start it), each figure a ratio to a reference measured in the same run:
#   - the `backup` command against `gzip -1` over the same uncompressed bytes (the file's lines);
#   - `GET /api/v1/server` latency (wrk, p99) while the service writes an admin-started backup;
#   - the `restore` command (into a new data directory / an empty PostgreSQL database) against the
#     raw insert rate of the same rows (bench/backup_rows.cpp: prepared statements, one
#     transaction, rows already in memory);
#   - peak RSS of `backup` and `restore` above the same command on an empty instance.
# Usage: bench/backup_restore.sh BUILD_DIR
#   KORVEL_BACKUP_MIB   bundle bodies in the instance, MiB (default 1024)
#   KORVEL_BACKUP_ENGINES   "sqlite postgres" (default)
#   KORVEL_BACKUP_QUICK=1   only the two commands' times and peak RSS (no gzip, wrk or raw inserts)
# Above 2048 MiB the raw insert reference is skipped (it holds every row in memory).
source "$(dirname "$0")/load/harness.sh"
need_tools
mib=${KORVEL_BACKUP_MIB:-1024}
quick=${KORVEL_BACKUP_QUICK:-0}
engines=${KORVEL_BACKUP_ENGINES:-sqlite postgres}
rows=$build/bench/backup_rows
[[ -x $rows ]] || { echo "no $rows; build with -DKORVEL_BENCH=ON" >&2; exit 1; }
password='bench password 1'
echo "$(machine_line); instance of $mib MiB of bundle bodies"

# timed OUT CMD... -> runs CMD with its standard output in OUT; sets took (s) and peak_kib.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$out"
  read -r took peak_kib <"$work/time.txt"
}

# new_instance NAME ENGINE -> inst_dir, inst_port, inst_target (data directory or URL)
new_instance() {
  local name=$1 engine=$2 url=""
  inst_dir=$work/$name
  inst_port=$(free_port)
  inst_target=$inst_dir
  if [[ $engine != sqlite ]]; then
    url=$engine
    inst_target=$url
  fi
  printf '%s\n' "$password" | KORVEL_DATABASE_URL=$url "$bin" --data-dir "$inst_dir" init --admin boss \
    --database "$([[ -n $url ]] && echo postgres || echo sqlite)" --listen "127.0.0.1:$inst_port" \
    --public-url "http://127.0.0.1:$inst_port" >/dev/null 2>"$work/init.err" || { cat "$work/init.err" >&2; return 1; }
  python3 - "$inst_dir/config.json" <<'PY'
import json, sys
path = sys.argv[1]
config = json.load(open(path))
config["backup_enabled"] = False
json.dump(config, open(path, "w"), indent=2)
PY
}

# A target for restore and for the raw inserts: a new data directory, or a new empty database.
restore_target() {
  local name=$1 engine=$2
  if [[ $engine == sqlite ]]; then
    echo "$work/$name"
  else
    psql "$pg_url" -qAtc "CREATE DATABASE $name" >/dev/null
    echo "${pg_url/\/postgres\?//$name?}"
  fi
}

restore_into() {
  local target=$1 engine=$2 file=$3
  local dir=$target
  if [[ $engine == sqlite ]]; then
    timed "$work/restore.out" "$bin" --data-dir "$dir" restore "$file"
  else
    dir=$work/restore-dir-$RANDOM
    KORVEL_DATABASE_URL=$target timed "$work/restore.out" "$bin" --data-dir "$dir" restore "$file" --database postgres
  fi
  rm -rf "$dir"
}

admin_backup_under_load() {
  local dir=$1
  "$bin" --data-dir "$dir" run >"$dir/stdout.log" 2>"$dir/stderr.log" &
  local pid=$!
  started_pids+=("$pid")
  wait_port "$inst_port" "$pid"
  local base=http://127.0.0.1:$inst_port
  # Latency without a backup first, for comparison.
  wrk -t2 -c8 -d3s --latency "$base/api/v1/server" >"$work/wrk-idle.txt"
  curl -fsS -c "$work/cookies" -H 'content-type: application/json' \
    -d "{\"identifier\":\"boss\",\"password\":\"$password\"}" "$base/admin/api/login" >/dev/null
  local start end
  start=$(date +%s.%N)
  curl -fsS -b "$work/cookies" -H 'x-korvel-admin: 1' -X POST "$base/admin/api/backups" >/dev/null
  # wrk runs in rounds of one second until the job's state says it has finished.
  : >"$work/wrk-backup.txt"
  local rounds=0
  while curl -fsS -b "$work/cookies" "$base/admin/api/backups" | grep -q '"running":true'; do
    wrk -t2 -c8 -d1s --latency "$base/api/v1/server" >"$work/wrk-round.txt"
    cat "$work/wrk-round.txt" >>"$work/wrk-backup.txt"
    rounds=$((rounds + 1))
  done
  end=$(date +%s.%N)
  service_took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  curl -fsS -b "$work/cookies" "$base/admin/api/backups" | grep -q '"success":true' || echo "  (the admin-started backup failed)"
  idle_p99=$(wrk_percentiles "$work/wrk-idle.txt" | cut -d' ' -f2)
  # The worst round's p99 and the median of the rounds' p99.
  backup_p99=$(awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "99%" { print ms($2) }' "$work/wrk-backup.txt" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.2f (median round %.2f)\n", v[NR], v[int((NR + 1) / 2)]; else print "n/a" }')
  backup_rps=$(awk '/^Requests\/sec:/ { s += $2; n++ } END { if (n) printf "%.0f\n", s / n; else print 0 }' "$work/wrk-backup.txt")
  service_rounds=$rounds
  stop_pid "$pid"
}

peak_line() {
  printf '  peak RSS: backup %s MiB (empty instance %s MiB, +%s MiB) | restore %s MiB (empty %s MiB, +%s MiB)\n' \
    "$(($1 >> 10))" "$(($2 >> 10))" "$((($1 - $2) >> 10))" "$(($3 >> 10))" "$(($4 >> 10))" "$((($3 - $4) >> 10))"
}

quick_restore() {
  local label=$1 engine=$2 file=$3 lines_bytes=$4 backup_kib=$5 idle_backup_kib=$6 idle_restore_kib=$7
  restore_into "$(restore_target "restore_$label" "$engine")" "$engine" "$file"
  printf '  restore command: %s s = %s MiB/s\n' "$took" "$(awk -v b="$lines_bytes" -v s="$took" 'BEGIN{printf "%.0f", b/s/1048576}')"
  peak_line "$backup_kib" "$idle_backup_kib" "$peak_kib" "$idle_restore_kib"
}

run_engine() {
  local label=$1 engine=$2
  echo "== $label"
  new_instance "src-$label" "$engine"
  local src_dir=$inst_dir src_target=$inst_target

  # Idle: the same commands on the instance as init left it (one administrator, nothing else).
  timed "$work/backup.out" "$bin" --data-dir "$src_dir" backup
  local idle_backup_kib=$peak_kib empty_file
  empty_file=$(cat "$work/backup.out")
  restore_into "$(restore_target "idle_$label" "$engine")" "$engine" "$empty_file"
  local idle_restore_kib=$peak_kib
  rm -f "$empty_file"

  local seeded
  seeded=$("$rows" seed "$src_target" "$mib")
  echo "  seeded: $seeded"

  timed "$work/backup.out" "$bin" --data-dir "$src_dir" backup
  local backup_s=$took backup_kib=$peak_kib file
  file=$(cat "$work/backup.out")
  local file_bytes lines_bytes
  file_bytes=$(stat -c %s "$file")
  if [[ $quick == 1 ]]; then
    lines_bytes=$(gzip -dc "$file" | wc -c)
    printf '  backup command: %s s for %s MiB of lines (%s MiB file)\n' "$backup_s" "$((lines_bytes >> 20))" "$((file_bytes >> 20))"
    quick_restore "$label" "$engine" "$file" "$lines_bytes" "$backup_kib" "$idle_backup_kib" "$idle_restore_kib"
    drop_engine "$label" "$engine" "$src_dir"
    return 0
  fi
  gzip -dc "$file" >"$work/rows.jsonl"
  lines_bytes=$(stat -c %s "$work/rows.jsonl")
  timed "$work/ref.gz" gzip -1 -c "$work/rows.jsonl"
  local gzip_s=$took
  rm -f "$work/ref.gz"
  printf '  backup command: %s s for %s MiB of lines (%s MiB file) = %s MiB/s | gzip -1: %s s = %s MiB/s | ratio %s %%\n' \
    "$backup_s" "$((lines_bytes >> 20))" "$((file_bytes >> 20))" "$(awk -v b="$lines_bytes" -v s="$backup_s" 'BEGIN{printf "%.0f", b/s/1048576}')" \
    "$gzip_s" "$(awk -v b="$lines_bytes" -v s="$gzip_s" 'BEGIN{printf "%.0f", b/s/1048576}')" "$(ratio "$gzip_s" "$backup_s")"

  admin_backup_under_load "$src_dir"
  printf '  /api/v1/server during an admin-started backup (%s s, %s wrk rounds of 1 s): %s req/s, worst p99 %s ms | without a backup: p99 %s ms\n' \
    "$service_took" "$service_rounds" "$backup_rps" "$backup_p99" "$idle_p99"

  local target
  target=$(restore_target "restore_$label" "$engine")
  restore_into "$target" "$engine" "$file"
  local restore_s=$took restore_kib=$peak_kib
  echo "  $(cat "$work/restore.out")"
  if ((mib <= 2048)); then
    local raw raw_s
    raw=$("$rows" insert "$(restore_target "raw_$label" "$engine")" "$work/rows.jsonl")
    raw_s=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$raw")
    printf '  restore command: %s s = %s MiB/s | raw inserts: %s | ratio %s %%\n' "$restore_s" \
      "$(awk -v b="$lines_bytes" -v s="$restore_s" 'BEGIN{printf "%.0f", b/s/1048576}')" "$raw" "$(ratio "$raw_s" "$restore_s")"
    [[ $engine == sqlite ]] && rm -rf "$work/raw_$label"
  else
    printf '  restore command: %s s = %s MiB/s (raw insert reference skipped above 2048 MiB)\n' "$restore_s" \
      "$(awk -v b="$lines_bytes" -v s="$restore_s" 'BEGIN{printf "%.0f", b/s/1048576}')"
  fi
  peak_line "$backup_kib" "$idle_backup_kib" "$restore_kib" "$idle_restore_kib"
  rm -f "$work/rows.jsonl"
  drop_engine "$label" "$engine" "$src_dir"
}

drop_engine() {
  local label=$1 engine=$2 src_dir=$3
  rm -rf "$src_dir"
  if [[ $engine != sqlite ]]; then
    for db in "src_$label" "restore_$label" "raw_$label" "idle_$label"; do
      psql "$pg_url" -qAtc "DROP DATABASE IF EXISTS $db" >/dev/null
    done
  fi
  echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

for engine in $engines; do
  case $engine in
    sqlite) run_engine sqlite sqlite ;;
    postgres)
      start_postgres
      if [[ -z $pg_url ]]; then
        echo "== postgres: skipped (no PostgreSQL server binaries)"
        continue
      fi
      psql "$pg_url" -qAtc "CREATE DATABASE src_postgres" >/dev/null
      run_engine postgres "${pg_url/\/postgres\?//src_postgres?}"
      ;;
  esac
done

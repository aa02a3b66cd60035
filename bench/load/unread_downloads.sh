#!/usr/bin/env bash
# Resident memory under downloads that nobody reads: ten accounts, each with a bundle of 20 MiB of
# ciphertext (a reply of about 28 MB), each start two downloads on connections of their own whose
# receive buffers are 4 KiB and which never read. The reply budget (256 MiB in a release build)
# lets some of them be built; the others wait. The figures are VmRSS above the idle server (just
# after its start): after the uploads, while the downloads are held and after they are gone, each
# once the memory trim has had its turns, and the peak (VmHWM) during the hold; each also as
# a ratio to the reply budget. The goal is the budget plus the documented margin of 96 MiB.
# Usage: bench/load/unread_downloads.sh BUILD_DIR   (about 90 s)
source "$(dirname "$0")/harness.sh"
need_tools
accounts=${KORVEL_UNREAD_ACCOUNTS:-10}
per_account=2
ciphertext=$((20 * 1024 * 1024))
budget_mib=256
margin_mib=96
echo "$(machine_line)"

downloads() { echo "SELECT COUNT(*) FROM kr_events WHERE action='download';" | run_sql "$db"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
of_budget() { awk -v k="$1" -v b="$budget_mib" 'BEGIN {printf "%.0f", 100 * k / 1024 / b}'; }

# settled_rss: VmRSS once it has moved by less than 1 MiB in each of two looks 2 s apart (the
# trim looks every 2 s), at most 40 s.
settled_rss() {
  local last now calm=0
  last=$(rss_kib "$server_pid")
  for _ in $(seq 1 20); do
    sleep 2
    now=$(rss_kib "$server_pid")
    if ((now - last < 1024 && last - now < 1024)); then calm=$((calm + 1)); else calm=0; fi
    last=$now
    ((calm >= 2)) && break
  done
  echo "$last"
}

start_server unread sqlite
db=$server_dir
sleep 1
idle=$(rss_kib "$server_pid")
seed_accounts "$db" "$accounts" "unread-" "$work/tokens"
node -e '
  const crypto = require("crypto");
  const c = crypto.randomBytes(Number(process.argv[1]));
  process.stdout.write(JSON.stringify({format_version: 1, nonce: crypto.randomBytes(12).toString("base64"),
    ciphertext: c.toString("base64"), sha256: crypto.createHash("sha256").update(c).digest("hex")}));' "$ciphertext" \
  >"$work/body.json"
url=http://127.0.0.1:$server_port/api/v1/sync/bundles/skins
xargs -P 2 -I '{}' curl -fsS -o /dev/null -X PUT -H 'Authorization: Bearer {}' -H 'If-Match: "0"' \
  -H 'Content-Type: application/json' --data-binary "@$work/body.json" "$url" <"$work/tokens"
uploaded=$(settled_rss)
before=$(downloads)
echo 5 >"/proc/$server_pid/clear_refs" # the peak counts from here

# The readers: two connections per account, SO_RCVBUF 4 KiB before the connect, one GET each,
# then nothing read until the script stops them.
cat >"$work/readers.py" <<'PYTHON'
import signal, socket, sys
port, per = int(sys.argv[1]), int(sys.argv[2])
held = []
for token in open(sys.argv[3]).read().split():
    for _ in range(per):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /api/v1/sync/bundles/skins HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n"
                  f"authorization: Bearer {token}\r\n\r\n".encode())
        held.append(s)
print(f"{len(held)} readers", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
PYTHON
python3 "$work/readers.py" "$server_port" "$per_account" "$work/tokens" >"$work/readers.log" 2>&1 &
readers_pid=$!
started_pids+=("$readers_pid")

# Held: no further download is built for 5 s; then the RSS once the trim has had its turns.
last=-1
still=0
for _ in $(seq 1 120); do
  now=$(downloads)
  if ((now == last)); then still=$((still + 1)); else still=0; fi
  last=$now
  ((now > before && still >= 10)) && break
  sleep 0.5
done
built=$((last - before))
held_rss=$(settled_rss)
peak=$(hwm_kib "$server_pid")

stop_pid "$readers_pid"
# Gone readers give their room back; the waiting downloads run and are written into closed
# sockets, then the memory goes back.
sleep 5
after=$(settled_rss)

printf 'reply budget %s MiB, margin %s MiB (goal: at most %s %% of the budget above idle)\n' \
  "$budget_mib" "$margin_mib" "$(((budget_mib + margin_mib) * 100 / budget_mib))"
printf 'unread downloads: %s readers of a %s MiB bundle (%s accounts), %s replies built | rss idle %s MiB, after the uploads +%s MiB\n' \
  "$((accounts * per_account))" "$((ciphertext >> 20))" "$accounts" "$built" "$(mib "$idle")" "$(mib $((uploaded - idle)))"
printf 'held: rss +%s MiB above idle = %s %% of the budget | peak +%s MiB = %s %% | after the readers left +%s MiB = %s %%\n' \
  "$(mib $((held_rss - idle)))" "$(of_budget $((held_rss - idle)))" "$(mib $((peak - idle)))" "$(of_budget $((peak - idle)))" \
  "$(mib $((after - idle)))" "$(of_budget $((after - idle)))"

#!/usr/bin/env bash
# The console's live step with real processes and sockets under Wine: a program of ours (its bytes
# made unique) runs from a folder outside the swept one and its SHA-256 is an indicator; a loopback
# listener and a client hold a TCP connection open and the listener's address is an indicator; the
# test prefix's own hosts file gets a line naming an indicator domain (the file is put back at the
# end). The sweep of another folder reports the running program first, with its PID and image,
# then the connection's endpoints (listener, client and accepted ends, Wine naming no owner) and the
# hosts entry with its line, in jsonl, ECS and text; --no-live and [scan] live=0 find none of them
# and the summary says the step was skipped; the summary counts the step's files as files and says
# dns_cache: unavailable. Every record is checked field by field (check_records.py).
set -euo pipefail
. "$(dirname "$0")/cli_lib.sh"
. "$(dirname "$0")/live_lib.sh"
LIVE_FAIL=fail
cli_init cli-live
HELPER=${APTSWEEP_TEST_BIN:-$APTSWEEP_OUT/../testbin}/e2e_probe.exe
[ -f "$HELPER" ] || fail "no helper program at $HELPER"
CLI_CLEANUP='live_stop_helpers; live_hosts_restore'

mkdir -p "$TMP/tree" "$TMP/cfg/ioc"
live_implant "$HELPER" "$TMP/elsewhere"
printf 'a clean file\n' >"$TMP/tree/notes.txt"
field() { live_field "$@"; }

live_helper "$TMP/implant.log" "$TMP/elsewhere/implant.exe" sleep 120
live_helper "$TMP/listen.log" "$HELPER" listen 120
live_wait "$TMP/listen.log" '^listening '
port=$(field "$TMP/listen.log" listening)
live_helper "$TMP/connect.log" "$HELPER" connect "$port" 120
live_wait "$TMP/connect.log" '^connected '
live_wait "$TMP/listen.log" '^accepted'
domain="c2-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n').aptsweep-e2e.org"
live_hosts_line "192.0.2.44 www.$domain"
hosts_line=$(wc -l <"$LIVE_HOSTS")

{
  echo "$(sha256sum "$TMP/elsewhere/implant.exe" | cut -d' ' -f1);E2E.Live.Implant"
  echo "127.0.0.1:$port;E2E.Live.C2"
  echo "$domain;E2E.Live.Domain"
} >"$TMP/cfg/ioc/live.txt"
printf '[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/config.ini"
CFG=$(winpath "$TMP/cfg")\\config.ini
TREE=$(winpath "$TMP/tree")
IMPLANT=$(winpath "$TMP/elsewhere")\\implant.exe

check() {  # check FORMAT: the records of $TMP/out
  python3 - "$1" "$TMP/out" "$IMPLANT" "$(field "$TMP/implant.log" pid)" "$port" \
    "$(field "$TMP/connect.log" connected)" "$domain" "$hosts_line" <<'PY'
import json, sys
fmt, out, implant, implant_pid, port, client_port, domain, hosts_line = sys.argv[1:]
port, client_port, implant_pid, hosts_line = int(port), int(client_port), int(implant_pid), int(hosts_line)
recs = [json.loads(l) for l in open(out, encoding="utf-8") if l.strip()]
def fail(msg):
    sys.exit("%s: %s\n%s" % (fmt, msg, "\n".join(json.dumps(r) for r in recs)))
ecs = fmt == "ecs"
kind = lambda r: r.get("aptsweep", {}).get("kind") if ecs else r.get("kind")
summary = recs[-1]["aptsweep"]["summary"] if ecs else recs[-1]["summary"]
first = recs[0]
path = first.get("file", {}).get("path") if ecs else first.get("path")
if path != implant: fail("the first record is not the running program's detection")
if first["process"]["pid"] != implant_pid: fail("the detection's pid is not the program's")
if (first["process"]["executable"], first["process"]["name"]) != (implant, "implant.exe"):
    fail("process fields")
if (first["aptsweep"]["loaded_as"] if ecs else first["loaded_as"]) != "image": fail("loaded_as")
conns = [r for r in recs if kind(r) == "connection"]
def ends(r):
    if ecs:
        d = r.get("destination")
        return ((r["source"]["ip"], r["source"]["port"]), (d["ip"], d["port"]) if d else None,
                r["network"]["transport"], r["aptsweep"]["state"])
    rem = r["remote"]
    return ((r["local"]["address"], r["local"]["port"]), (rem["address"], rem["port"]) if rem else None,
            r["transport"], r["state"])
lo = "127.0.0.1"
want = {((lo, port), None, "tcp", "listen"), ((lo, client_port), (lo, port), "tcp", "established"),
        ((lo, port), (lo, client_port), "tcp", "established")}
got = set(ends(r) for r in conns)
if got != want: fail("connection records %s, expected %s" % (sorted(map(str, got)), sorted(map(str, want))))
for r in conns:
    if (r["rule"]["name"] if ecs else r["threat"]) != "E2E.Live.C2": fail("connection threat")
    # Wine names no owner; where a system does, it must be the right process.
    proc = r.get("process")
    if proc is None:
        if (r["aptsweep"]["owner"] if ecs else r["owner"]) != "unknown": fail("no process, yet not unknown")
    elif proc["pid"] == 0: fail("a process of PID 0")
hosts = [r for r in recs if kind(r) == "hosts_entry"]
if len(hosts) != 1: fail("%d hosts_entry records" % len(hosts))
h = hosts[0]
hfile = h["file"]["path"] if ecs else h["file"]
line = h["aptsweep"]["hosts"]["line"] if ecs else h["line"]
entry = h["aptsweep"]["hosts"]["entry"] if ecs else h["entry"]
if (not hfile.lower().endswith("\\drivers\\etc\\hosts") or line != hosts_line
        or entry != "192.0.2.44 www." + domain):
    fail("hosts_entry record")
if ecs and h["destination"]["domain"] != "www." + domain: fail("hosts_entry destination.domain")
order = [kind(r) or "file" for r in recs[:-1]]
if order != ["file", "connection", "connection", "connection", "hosts_entry"]: fail("record order %s" % order)
live = summary["live"]
if not live["ran"] or not live["complete"] or live["dns_cache"] != "unavailable": fail("summary live")
if (live["connections_found"], live["hosts_entries_found"]) != (3, 1) or live["files"] < 2:
    fail("summary live counts")
if (summary["files_counted"] != 1 + live["files"]
        or summary["files_checked"] != summary["files_counted"] - summary["not_checked"]):
    fail("the live step's files are not in the counts")
if summary["exit_code"] != 1: fail("exit code in the summary")
PY
}

# Wine reads the system's connection table (/proc/net/tcp) in pieces, so while other programs open
# and close sockets a sweep can miss a row of it: up to three sweeps, the records of the last one
# checked in full. A fault of ours fails all three.
for fmt in jsonl ecs; do
  for try in 1 2 3; do
    cli --config "$CFG" --format "$fmt" "$TREE"
    [ "$RC" -eq 1 ] || fail "$fmt: exit code $RC, expected 1: $ERR"
    if [ "$try" -lt 3 ] && ! check "$fmt" >/dev/null 2>&1; then continue; fi
    check "$fmt" || fail "$fmt records"
    break
  done
  # Every field as documented, for the new kinds too; the detection's digest is the file's own.
  python3 "$(dirname "$0")/check_records.py" --format "$fmt" --file "$TMP/out" --rc 1 \
    --win-root "$(winpath "$TMP/elsewhere")" --unix-root "$TMP/elsewhere" \
    --feed-win-root "$(winpath "$TMP/cfg")" --feed-unix-root "$TMP/cfg" \
    --expect 'D|implant.exe|E2E.Live.Implant|1|sha256' >&2 || fail "$fmt: check_records"
done
grep -q 'live step: .* processes' <<<"$ERR" || fail "no live part in the summary line: $ERR"
grep -q 'dns_cache: unavailable' <<<"$ERR" || fail "the summary line does not say dns_cache: unavailable"
grep -q '4 found (connection 3, hosts_entry 1)' <<<"$ERR" || fail "the summary line's finds: $ERR"

for try in 1 2 3; do
  cli --config "$CFG" "$TREE"
  [ "$RC" -eq 1 ] || fail "text: exit code $RC"
  [ "$(grep -c '^检测到威胁连接' <<<"$OUT")" -eq 3 ] && break
done
mapfile -t lines <<<"$OUT"
[ "${lines[0]}" = "检测到威胁，文件路径【$IMPLANT】，病毒名【E2E.Live.Implant】" ] || fail "text: first line ${lines[0]}"
[ "${lines[1]}" = "检测到威胁连接，进程【未知】，本地地址【127.0.0.1:$port】（监听），病毒名【E2E.Live.C2】" ] ||
  fail "text: listener line ${lines[1]}"
grep -qxF "检测到威胁连接，进程【未知】，远程地址【127.0.0.1:$port】，病毒名【E2E.Live.C2】" <<<"$OUT" || fail "text: client line"
grep -qF "第 $hosts_line 行【192.0.2.44 www.$domain】，病毒名【E2E.Live.Domain】" <<<"$OUT" || fail "text: hosts line"

# Without the step: neither the running program (outside the swept folder) nor the connection nor
# the hosts entry, and the summary says it was skipped.
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/off.ini"
for args in "--no-live --config $CFG" "--config $(winpath "$TMP/cfg")\\off.ini"; do
  # shellcheck disable=SC2086
  cli $args --format jsonl "$TREE"
  [ "$RC" -eq 0 ] || fail "$args: exit code $RC, expected 0 (nothing found): $OUT"
  [ "$(wc -l <<<"$OUT")" -eq 1 ] || fail "$args: records beside the summary: $OUT"
  grep -q '"live":{"ran":false}' <<<"$OUT" || fail "$args: the summary record does not say it was skipped"
  grep -q 'live step skipped' <<<"$ERR" || fail "$args: the summary line does not say it was skipped: $ERR"
done
cmp -s "$LIVE_HOSTS" "$LIVE_HOSTS_FIXTURE" || fail "the sweeps changed the hosts file"
echo "ok"

#!/usr/bin/env bash
# The aptsweep role. First the command line its Windows branch would run (the role's own path
# tasks with Windows values; no Windows host here), exactly. Then real runs of its Linux branch:
# the same steps as on a Windows host, with connection local and AptSweepCli.exe under Wine:
#   - a feed that finds, twice: each run's results, load log and run record in a folder of its own
#     (latest points at the second), the exact command line, a fresh 0700 folder each time, gone
#     afterwards (the second run keeps it, aptsweep_cleanup false, to look at it);
#   - a feed the engine cannot parse: the host fails with the exit code, the summary's error and
#     standard error, the results and the load log are fetched all the same, no folder is left;
#   - a sweep that outlives aptsweep_timeout: ended, what there is fetched, the host failed, no
#     folder and no process left;
#   - check mode: passes, changes nothing on the host or the controller, says the sweep is skipped;
#   - no feed at all, or shipped settings with an upload token: refused on the controller before
#     the host is touched;
#   - a step before the sweep that fails (no parent folder): the host fails naming the step.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}" "${APTSWEEP_SRC:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/ansible-wine.XXXXXX" 2>/dev/null || mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }
command -v ansible-playbook >/dev/null || fail "ansible-playbook is not installed (scripts/setup)"

T=$TMP/tree
mkdir -p "$T/Users/x" "$TMP/feeds" "$TMP/host"
printf 'dropper %s\n' "$RANDOM" >"$T/Users/x/update.exe"
printf 'loader %s\n' "$RANDOM" >"$T/loader.dll"
printf 'clean\n' >"$T/notes.txt"
{
  echo "$(md5sum <"$T/Users/x/update.exe" | cut -d' ' -f1);APT.Test.Dropper"
  echo "$(sha256sum <"$T/loader.dll" | cut -d' ' -f1);APT.Test.Loader"
} >"$TMP/feeds/case.txt"
W=$(winpath "$T")
# The package the role ships from: the built folder, whose ioc/ holds no feed (as a release).
PKG=$TMP/pkg
mkdir -p "$PKG"
cp -r "$APTSWEEP_OUT"/AptSweepCli.exe "$APTSWEEP_OUT"/ZQNIOC.so "$APTSWEEP_OUT"/*.dll "$APTSWEEP_OUT"/config.ini "$PKG/"
mkdir -p "$PKG/ioc" && cp "$APTSWEEP_OUT/ioc/.README.txt" "$PKG/ioc/"

export ANSIBLE_ROLES_PATH=$APTSWEEP_SRC/deploy/ansible/roles ANSIBLE_NOCOLOR=1 \
  ANSIBLE_LOCAL_TEMP=$TMP/ansible-local ANSIBLE_REMOTE_TEMP=$TMP/ansible-remote \
  ANSIBLE_ASYNC_DIR=$TMP/ansible-async ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=json
unset ANSIBLE_CONFIG
echo "localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3" >"$TMP/inventory.ini"
cat >"$TMP/play.yml" <<'YML'
- name: Sweep this host under Wine with the aptsweep role
  hosts: all
  gather_facts: false
  roles:
    - role: aptsweep
YML
# The Windows branch's command line, from the role's own tasks.
cat >"$TMP/windows.yml" <<'YML'
- name: The command line of the Windows branch
  hosts: all
  gather_facts: false
  vars:
    aptsweep_wine: false
    aptsweep_dir: 'C:\ProgramData\aptsweep-x1y2z3w4.q5r'
  tasks:
    - name: Work out the paths
      ansible.builtin.include_role:
        name: aptsweep
        tasks_from: paths.yml
    - name: Show them
      ansible.builtin.debug:
        msg: "{{ [aptsweep_results_file] + aptsweep_argv }}"
YML
for feeds in '[]' '["case.txt"]'; do
  (cd "$TMP" && timeout 60 ansible-playbook -i inventory.ini windows.yml \
     -e "{\"aptsweep_folders\": [\"C:\\\\Users\", \"D:\\\\\"], \"aptsweep_feeds\": $feeds}") \
    >"$TMP/windows.log" 2>&1 || fail "the Windows branch's paths: $(cat "$TMP/windows.log")"
  python3 - "$TMP/windows.log" "$feeds" <<'PY' || fail "the Windows branch's command line"
import json, sys
tasks = json.load(open(sys.argv[1]))["plays"][0]["tasks"]
got = [t["hosts"]["localhost"].get("msg") for t in tasks if t["task"]["name"] == "Show them"][0]
d = "C:\\ProgramData\\aptsweep-x1y2z3w4.q5r"
config = ["--config", d + "\\sweep.ini"] if json.loads(sys.argv[2]) else []
want = [d + "\\aptsweep.jsonl", d + "\\AptSweepCli.exe", "--format", "jsonl",
        "--output", d + "\\aptsweep.jsonl", "--quiet"] + config + ["--", "C:\\Users", "D:\\"]
if got != want:
    print("results file and command line %s\nexpected %s" % (got, want))
sys.exit(0 if got == want else 1)
PY
done

play() {  # play FOLDER FEEDS-JSON [extra JSON vars] [ansible-playbook args]: sets RC and LOG
  local folder=$1 feeds=$2 extra=${3:-"{}"}; shift 3 || shift $#
  python3 - "$folder" "$feeds" "$extra" >"$TMP/vars.json" <<PY
import json, sys
v = {
    "aptsweep_wine": True,
    "aptsweep_package_dir": "$PKG",
    "aptsweep_remote_parent": "$TMP/host",
    "aptsweep_folders": [sys.argv[1]],
    "aptsweep_feeds": json.loads(sys.argv[2]),
    "aptsweep_results_dir": "$TMP/results",
    "aptsweep_wine_env": {"WINEPREFIX": "$WINEPREFIX", "WINEDEBUG": "-all",
                          "WINEDLLOVERRIDES": "$WINEDLLOVERRIDES"},
    "aptsweep_poll": 1,
    "aptsweep_timeout": 120,
}
v.update(json.loads(sys.argv[3]))
print(json.dumps(v))
PY
  set +e
  (cd "$TMP" && timeout 200 ansible-playbook -i inventory.ini play.yml -e @vars.json "$@") >"$TMP/play.log" 2>&1
  RC=$?
  set -e
  LOG=$(cat "$TMP/play.log")
}
runs() { find "$TMP/results/localhost" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | sort; }
left_on_host() { find "$TMP/host" -mindepth 1 -maxdepth 1 -printf '%f\n'; }
# The play's task results by task name (without the role's prefix), for the checks below.
task() {  # task NAME FIELD
  python3 - "$TMP/play.log" "$1" "$2" <<'PY'
import json, sys
tasks = json.load(open(sys.argv[1]))["plays"][0]["tasks"]
hits = [t["hosts"]["localhost"] for t in tasks if t["task"]["name"].split(" : ")[-1] == sys.argv[2]]
value = hits[-1].get(sys.argv[3]) if hits else None
print(value if isinstance(value, str) else json.dumps(value))
PY
}

# A feed that finds, twice: two run folders, latest at the second.
play "$W" "[\"$TMP/feeds/case.txt\"]"
[ "$RC" = 0 ] || fail "ansible-playbook exit code $RC (found is not a failure):
$LOG"
first=$(runs)
[ "$(wc -l <<<"$first")" = 1 ] || fail "one run gave the folders: $first"
[ -z "$(left_on_host)" ] || fail "the host's folder was not removed: $(left_on_host)"
dir1=$(task "Keep the folder's path" ansible_facts | python3 -c 'import json,sys; print(json.load(sys.stdin)["aptsweep_dir"])')
sleep 1
play "$W" "[\"$TMP/feeds/case.txt\"]" '{"aptsweep_cleanup": false}'
[ "$RC" = 0 ] || fail "second run: ansible-playbook exit code $RC:
$LOG"
both=$(runs)
[ "$(wc -l <<<"$both")" = 2 ] && grep -qx "$first" <<<"$both" || fail "two runs gave the folders: $both"
second=$(grep -vx "$first" <<<"$both")
[[ $second =~ ^[0-9]{8}T[0-9]{6}Z-[0-9a-f]{6}$ ]] && [[ "$second" > "$first" ]] ||
  fail "run ids $first, $second do not sort by time"
[ "$(readlink "$TMP/results/localhost/latest")" = "$second" ] || fail "latest points at $(readlink "$TMP/results/localhost/latest")"
dir2=$(left_on_host)
[[ $dir2 =~ ^aptsweep- ]] && [ "$TMP/host/$dir2" != "$dir1" ] || fail "the runs' folders: $dir1, $TMP/host/$dir2"
[ "$(stat -c %a "$TMP/host/$dir2")" = 700 ] || fail "the run's folder has mode $(stat -c %a "$TMP/host/$dir2")"
rm -rf "${TMP:?}/host/$dir2"
# The live step's files (the running programs', as many as this machine has) count beside the tree's.
live_files() { python3 -c 'import json, sys
last = open(sys.argv[1], encoding="utf-8").read().splitlines()[-1]
print(json.loads(last)["summary"]["live"].get("files", 0))' "$1"; }
for run in $first $second; do
  R=$TMP/results/localhost/$run
  n=$(( 3 + $(live_files "$R/aptsweep.jsonl") ))
  python3 "$APTSWEEP_SRC/tests/e2e/check_records.py" --format jsonl --file "$R/aptsweep.jsonl" --rc 1 \
    --win-root "$W" --unix-root "$T" --summary "$n,$n,2,0" \
    --expect 'D|loader.dll|APT.Test.Loader|2|sha256' \
    --expect 'D|Users\x\update.exe|APT.Test.Dropper|1|md5' || fail "fetched results of $run"
  grep -q 'loaded .*case.txt' "$R/ioc-load.log" || fail "ioc-load.log of $run: $(cat "$R/ioc-load.log")"
done
# The command line exactly (single backslashes in the Windows paths), what the play said and the
# run record of the second run.
H="Z:${TMP//\//\\}\\host\\$dir2"
python3 - "$TMP/play.log" "$TMP/host/$dir2" "$H" "$W" "$TMP/results/localhost/$second/run.json" \
  "$(( 3 + $(live_files "$TMP/results/localhost/$second/aptsweep.jsonl") ))" <<'PY' ||
import json, sys
log, remote, win, folder, record, counted = sys.argv[1:7]
tasks = json.load(open(log))["plays"][0]["tasks"]
result = {t["task"]["name"].split(" : ")[-1]: t["hosts"]["localhost"] for t in tasks}
want = ["timeout", "--kill-after=10", "120", "wine", remote + "/AptSweepCli.exe", "--format", "jsonl",
        "--output", win + "\\aptsweep.jsonl", "--quiet", "--config", win + "\\sweep.ini", "--", folder]
got = result["Sweep"]["cmd"]
said = result["Say how the sweep ended"]["msg"]
run = json.load(open(record))
bad = []
if got != want:
    bad.append("command line %s\nexpected     %s" % (got, want))
if not said.startswith("localhost: exit code 1 (swept, something found), AptSweepCli: %s files counted, "
                       "%s scanned, 2 detections" % (counted, counted)):
    bad.append("said: %s" % said)
if (run["complete"], run["exit_code"], run["summary"]["detections"], run["command"]) != (True, 1, 2, want) \
        or not run["scan_id"]:
    bad.append("run record %s" % run)
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
  fail "the play's sweep: $LOG"

# A feed the engine cannot parse: exit code 2 fails the host with the reasons; the summary record
# and the load log are fetched all the same; nothing is left on the host.
printf '{"type": "bundle", "objects": [' >"$TMP/feeds/broken.json"
play "$W" "[\"$TMP/feeds/broken.json\"]"
[ "$RC" != 0 ] || fail "exit code 2 did not fail the host:
$LOG"
broken=$(comm -13 <(echo "$both") <(runs))
R=$TMP/results/localhost/$broken
[ -n "$broken" ] && [ "$(readlink "$TMP/results/localhost/latest")" = "$broken" ] || fail "no new run folder: $(runs)"
[ -z "$(left_on_host)" ] || fail "the failed run left its folder: $(left_on_host)"
python3 "$APTSWEEP_SRC/tests/e2e/check_records.py" --format jsonl --file "$R/aptsweep.jsonl" --rc 2 \
  --summary 0,0,0,0 --error 'could not be initialised: code 6' || fail "the failed run's summary record"
grep -q 'broken.json' "$R/ioc-load.log" || fail "the failed run's ioc-load.log: $(cat "$R/ioc-load.log" 2>&1)"
why=$(task "Fail the host with the reason" msg)
for part in "localhost: exit code 2 (no sweep: " "summary: the engine could not be initialised: code 6" \
            "standard error: AptSweepCli: the engine could not be initialised: code 6" \
            "load log: Z:${TMP//\//\\}\\host\\aptsweep-" "broken.json:1: not valid JSON" "results in $R"; do
  grep -qF -- "$part" <<<"$why" || fail "the host's failure does not say '$part': $why"
done
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if (r["complete"], r["exit_code"]) == (False, 2) else 1)' \
  "$R/run.json" || fail "run record of the failed run: $(cat "$R/run.json")"

# A sweep that outlives the time limit: 100 files of 99 MiB (no disk: they hold no data) with all
# three digests take well over the 6 s limit, which leaves Wine time to start the sweep on a loaded
# machine (the load log and the partial results must be there to fetch).
mkdir -p "$TMP/slow"
for i in $(seq 1 100); do truncate -s 99M "$TMP/slow/f$i.bin"; done
{ echo "$(printf x | md5sum | cut -d' ' -f1);A"; echo "$(printf x | sha1sum | cut -d' ' -f1);B"
  echo "$(printf x | sha256sum | cut -d' ' -f1);C"; } >"$TMP/feeds/digests.txt"
before=$(runs)
play "$(winpath "$TMP/slow")" "[\"$TMP/feeds/digests.txt\"]" '{"aptsweep_timeout": 6}'
[ "$RC" != 0 ] || fail "a sweep ended at the time limit did not fail the host:
$LOG"
R=$TMP/results/localhost/$(comm -13 <(echo "$before") <(runs))
why=$(task "Fail the host with the reason" msg)
grep -qF "ended at the time limit of 6 s; the results are incomplete" <<<"$why" || fail "the time limit's failure: $why"
[ -f "$R/ioc-load.log" ] && [ -f "$R/aptsweep.jsonl.partial" ] || fail "the ended run fetched: $(ls "$R")"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if r["timed_out"] and not r["complete"] else 1)' \
  "$R/run.json" || fail "run record of the ended run: $(cat "$R/run.json")"
[ -z "$(left_on_host)" ] || fail "the ended run left its folder: $(left_on_host)"
LEFT=$TMP/host/ python3 -c '
import glob, os
for f in glob.glob("/proc/[0-9]*/cmdline"):
    try:
        if os.environ["LEFT"].encode() in open(f, "rb").read():
            raise SystemExit("still running: " + f)
    except OSError:
        pass' || fail "a sweep is still running from the host's folder"

# Check mode: no error, no folder on the host, nothing new on the controller, the skip said.
before=$(cd "$TMP/results" && find . -printf '%p %l\n' | sort)
play "$W" "[\"$TMP/feeds/case.txt\"]" '{}' --check
[ "$RC" = 0 ] || fail "check mode: ansible-playbook exit code $RC:
$LOG"
[ "$(cd "$TMP/results" && find . -printf '%p %l\n' | sort)" = "$before" ] || fail "check mode changed the results"
[ -z "$(left_on_host)" ] || fail "check mode left a folder: $(left_on_host)"
said=$(task "Sweep (skipped in check mode)" msg)
grep -q "^check mode: the sweep is skipped" <<<"$said" || fail "check mode said: $said"
changed=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["stats"]["localhost"]["changed"])' "$TMP/play.log")
[ "$changed" = 0 ] || fail "check mode reports $changed changes"

# No feed anywhere (the package's ioc/ holds only its read-me): refused before the host is touched.
before=$(runs)
play "$W" '[]'
[ "$RC" != 0 ] && grep -q 'must hold a feed' <<<"$LOG" || fail "a run without a feed was not refused:
$LOG"
[ "$(runs)" = "$before" ] && [ -z "$(left_on_host)" ] || fail "the refused run touched something"

# Shipped settings with a collection server's token: refused before the host is touched.
cp "$PKG/config.ini" "$TMP/config.ini.kept"
sed -i 's/^token=.*/token=not-for-the-hosts\r/' "$PKG/config.ini"
grep -q '^token=not-for-the-hosts' "$PKG/config.ini" || fail "the package's config.ini has no token line to fill"
before=$(runs)
play "$W" "[\"$TMP/feeds/case.txt\"]"
mv "$TMP/config.ini.kept" "$PKG/config.ini"
[ "$RC" != 0 ] && grep -q 'holds an \[upload\] token' <<<"$LOG" || fail "settings with a token were shipped:
$LOG"
[ "$(runs)" = "$before" ] && [ -z "$(left_on_host)" ] || fail "the refused run touched something"
! grep -q 'not-for-the-hosts' <<<"$LOG" || fail "the token is in the play's output"

# A step before the sweep that fails: the host fails naming it, and the run is still recorded.
before=$(runs)
play "$W" "[\"$TMP/feeds/case.txt\"]" "{\"aptsweep_remote_parent\": \"$TMP/no-such-folder\"}"
why=$(task "Fail the host with the reason" msg)
[ "$RC" != 0 ] && grep -qF "localhost: step \"Create the run's folder\" failed: " <<<"$why" ||
  fail "a failed step does not fail the host with its name: $why"
[ "$(wc -l < <(comm -13 <(echo "$before") <(runs)))" = 1 ] || fail "the failed step's run was not recorded: $(runs)"
echo "ansible_wine: 1 passed, 0 failed"

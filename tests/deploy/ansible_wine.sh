#!/usr/bin/env bash
# The aptsweep role. First the command line its Windows branch would run (the role's own path
# tasks with Windows values; no Windows host here), exactly. Then one real run of its Linux branch:
# the same steps as on a Windows host, with connection local and AptSweepCli.exe under Wine, on a
# fixture folder with a feed pushed by the role. The results file it fetches must hold the
# expected detections; the host's folder must be gone afterwards. Then a broken feed: exit code 2
# must fail the host (1, found, does not).
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}" "${APTSWEEP_SRC:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/ansible-wine.XXXXXX" 2>/dev/null || mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }
command -v ansible-playbook >/dev/null || fail "ansible-playbook is not installed (scripts/setup)"

T=$TMP/tree
mkdir -p "$T/Users/x" "$TMP/feeds"
printf 'dropper %s\n' "$RANDOM" >"$T/Users/x/update.exe"
printf 'loader %s\n' "$RANDOM" >"$T/loader.dll"
printf 'clean\n' >"$T/notes.txt"
{
  echo "$(md5sum <"$T/Users/x/update.exe" | cut -d' ' -f1);APT.Test.Dropper"
  echo "$(sha256sum <"$T/loader.dll" | cut -d' ' -f1);APT.Test.Loader"
} >"$TMP/feeds/case.txt"
W=$(winpath "$T")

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
    aptsweep_remote_dir: 'C:\ProgramData\AptSweep'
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
d = "C:\\ProgramData\\AptSweep"
config = ["--config", d + "\\sweep.ini"] if json.loads(sys.argv[2]) else []
want = [d + "\\aptsweep.jsonl", d + "\\AptSweepCli.exe", "--format", "jsonl",
        "--output", d + "\\aptsweep.jsonl", "--quiet"] + config + ["--", "C:\\Users", "D:\\"]
if got != want:
    print("results file and command line %s\nexpected %s" % (got, want))
sys.exit(0 if got == want else 1)
PY
done

play() {  # play FEED: runs the role; sets RC and LOG
  python3 - "$1" >"$TMP/vars.json" <<PY
import json, sys
print(json.dumps({
    "aptsweep_wine": True,
    "aptsweep_package_dir": "$APTSWEEP_OUT",
    "aptsweep_remote_dir": "$TMP/host/AptSweep",
    "aptsweep_folders": [r"$W"],
    "aptsweep_feeds": [sys.argv[1]],
    "aptsweep_results_dir": "$TMP/results",
    "aptsweep_wine_env": {"WINEPREFIX": "$WINEPREFIX", "WINEDEBUG": "-all",
                          "WINEDLLOVERRIDES": "$WINEDLLOVERRIDES"},
    "aptsweep_poll": 1,
    "aptsweep_timeout": 120,
}))
PY
  set +e
  (cd "$TMP" && timeout 170 ansible-playbook -i inventory.ini play.yml -e @vars.json) >"$TMP/play.log" 2>&1
  RC=$?
  set -e
  LOG=$(cat "$TMP/play.log")
}

play "$TMP/feeds/case.txt"
[ "$RC" = 0 ] || fail "ansible-playbook exit code $RC (found is not a failure):
$LOG"
results=$TMP/results/localhost/aptsweep.jsonl
[ -f "$results" ] || fail "no results fetched to $results:
$LOG"
python3 "$APTSWEEP_SRC/tests/e2e/check_records.py" --format jsonl --file "$results" --rc 1 \
  --win-root "$W" --unix-root "$T" --summary 3,3,2,0 \
  --expect 'D|loader.dll|APT.Test.Loader|2|sha256' \
  --expect 'D|Users\x\update.exe|APT.Test.Dropper|1|md5' || fail "fetched results"
# The command line exactly (single backslashes in the Windows paths), and what the play said.
H='Z:'${TMP//\//\\}'\host\AptSweep'
python3 - "$TMP/play.log" "$TMP/host/AptSweep" "$H" "$W" <<'PY' || fail "the play's sweep: $LOG"
import json, sys
log, remote, win, folder = sys.argv[1:5]
tasks = json.load(open(log))["plays"][0]["tasks"]
result = {t["task"]["name"].split(" : ")[-1]: t["hosts"]["localhost"] for t in tasks}
want = ["wine", remote + "/AptSweepCli.exe", "--format", "jsonl", "--output", win + "\\aptsweep.jsonl",
        "--quiet", "--config", win + "\\sweep.ini", "--", folder]
got = result["Sweep"]["cmd"]
said = result["Say what the sweep found"]["msg"]
ok = got == want and said.startswith("localhost: exit code 1, AptSweepCli: 3 files counted, 3 scanned, 2 detections")
if not ok:
    print("command line %s\nexpected     %s\nsaid: %s" % (got, want, said))
sys.exit(0 if ok else 1)
PY
[ ! -e "$TMP/host/AptSweep" ] || fail "the host's folder was not removed: $(ls "$TMP/host/AptSweep")"

# A feed the engine cannot parse: exit code 2, and the host fails.
printf '{"type": "bundle", "objects": [' >"$TMP/feeds/broken.json"
play "$TMP/feeds/broken.json"
[ "$RC" != 0 ] || fail "exit code 2 did not fail the host:
$LOG"
grep -q 'could not be initialised: code 6' <<<"$LOG" || fail "the failure does not say why:
$LOG"
echo "ansible_wine: 1 passed, 0 failed"

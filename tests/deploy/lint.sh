#!/usr/bin/env bash
# The fleet glue as files: every YAML under deploy/ passes yamllint, the example playbook and
# inventory pass ansible-playbook --syntax-check, the role passes ansible-lint (production
# profile, warnings count as failures, no network), every task's options are ones its module
# documents, and the Windows branch closes the run's folder (access for Administrators and SYSTEM
# only, nothing planted) before it copies anything into it. The win_* modules can only be checked
# this far here: there is no Windows host to run them on.
set -euo pipefail
: "${APTSWEEP_SRC:?}"
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/deploy-lint.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in yamllint ansible-playbook ansible-lint; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup)"
done
export ANSIBLE_NOCOLOR=1 NO_COLOR=1 ANSIBLE_LOCAL_TEMP=$TMP/ansible-local XDG_CACHE_HOME=$TMP/cache
unset ANSIBLE_CONFIG

cd "$APTSWEEP_SRC/deploy"
yamllint --strict . >"$TMP/yamllint.log" 2>&1 || fail "yamllint: $(cat "$TMP/yamllint.log")"
cd ansible
ansible-playbook --syntax-check -i inventory.ini sweep.yml >"$TMP/syntax.log" 2>&1 ||
  fail "syntax check: $(cat "$TMP/syntax.log")"
ansible-lint --offline --strict --nocolor roles/aptsweep sweep.yml >"$TMP/lint.log" 2>&1 ||
  fail "ansible-lint: $(cat "$TMP/lint.log")"
# ansible-lint cannot check the options of the win_* modules: each task against its module's doc.
python3 "$APTSWEEP_SRC/tests/deploy/module_options.py" roles/aptsweep/tasks/*.yml sweep.yml \
  >"$TMP/options.log" 2>&1 || fail "module options: $(cat "$TMP/options.log")"
python3 - roles/aptsweep/tasks/windows.yml <<'PY' || fail "the Windows branch's order"
import sys, yaml
tasks = yaml.safe_load(open(sys.argv[1]))
modules = [next(k for k in t if "." in k) for t in tasks]
first_write = min(i for i, m in enumerate(modules) if m in (
    "ansible.windows.win_copy", "ansible.windows.win_file", "ansible.windows.win_command"))
closing = ["ansible.windows.win_tempfile", "ansible.windows.win_acl", "ansible.windows.win_acl_inheritance",
           "ansible.windows.win_find", "ansible.builtin.assert"]
order = [m for m in modules[:first_write] if m in closing]
acl = next(t for t in tasks if "ansible.windows.win_acl" in t)
ok = order == closing and modules[0] == closing[0] and sorted(acl["loop"]) == ["S-1-5-18", "S-1-5-32-544"]
if not ok:
    print("before the first copy: %s\nexpected: %s, for the SIDs of SYSTEM and Administrators (%s)"
          % (modules[:first_write], closing, acl.get("loop")))
sys.exit(0 if ok else 1)
PY
echo "lint: 1 passed, 0 failed"

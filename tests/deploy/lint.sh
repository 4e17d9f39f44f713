#!/usr/bin/env bash
# The fleet glue as files: every YAML under deploy/ passes yamllint, the example playbook and
# inventory pass ansible-playbook --syntax-check, the role passes ansible-lint (production
# profile, warnings count as failures, no network), and every task's options are ones its module
# documents. The win_* modules can only be checked this far here: there is no Windows host to run
# them on.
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
echo "lint: 1 passed, 0 failed"

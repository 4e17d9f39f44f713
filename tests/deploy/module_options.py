#!/usr/bin/env python3
"""Checks every task of the given Ansible task files and playbooks against the options its module
documents (ansible-doc -j): ansible-lint cannot load the PowerShell modules of ansible.windows to
validate their options, so an option a win_* module does not have, or a value outside an option's
documented choices, would only show on a Windows host. Tasks must name their module by its full
name (ansible-lint's fqcn rule sees to that). A value given by a template is not checked.

    module_options.py FILE.yml ...
"""
import json
import subprocess
import sys

import yaml

failures = []
documented = {}
# Modules whose arguments are the caller's own names, not options.
FREE_FORM = {"ansible.builtin.set_fact"}


def options_of(module):
    if module not in documented:
        out = subprocess.run(["ansible-doc", "-j", module], capture_output=True, text=True)
        doc = json.loads(out.stdout or "{}").get(module, {}).get("doc") if out.returncode == 0 else None
        documented[module] = None if doc is None else doc.get("options") or {}
    return documented[module]


def bad_choice(option, value):
    """The part of a literal value that is not among the option's documented choices, or None. A
    comma-separated value (win_acl's inherit) is checked part by part."""
    choices = option.get("choices")
    if not choices or not isinstance(value, (str, bool, int)) or (isinstance(value, str) and "{{" in value):
        return None
    if option.get("type") == "bool" or isinstance(value, bool):
        return None
    allowed = {str(c).lower() for c in choices}
    parts = [p.strip() for p in value.split(",")] if isinstance(value, str) else [str(value)]
    for part in parts:
        if part.lower() not in allowed:
            return part
    return None


def tasks_of(node):
    if isinstance(node, list):
        for item in node:
            yield from tasks_of(item)
    elif isinstance(node, dict):
        if "hosts" in node:  # a play
            for key in ("pre_tasks", "tasks", "post_tasks", "handlers"):
                yield from tasks_of(node.get(key, []))
            return
        for key in ("block", "rescue", "always"):
            if key in node:
                yield from tasks_of(node[key])
                return
        yield node


def main(paths):
    checked = 0
    for path in paths:
        with open(path, encoding="utf-8") as fh:
            for task in tasks_of(yaml.safe_load(fh) or []):
                modules = [k for k in task if "." in k]
                if len(modules) != 1:
                    failures.append("%s: task %r names no module by its full name" % (path, task.get("name")))
                    continue
                module, args = modules[0], task[modules[0]]
                options = options_of(module)
                if options is None:
                    failures.append("%s: task %r: ansible-doc knows no module %s" % (path, task.get("name"), module))
                    continue
                if isinstance(args, dict) and module not in FREE_FORM:
                    unknown = set(args) - set(options)
                    if unknown:
                        failures.append("%s: task %r: %s has no option %s" % (
                            path, task.get("name"), module, ", ".join(sorted(unknown))))
                    for name in sorted(set(args) & set(options)):
                        part = bad_choice(options[name], args[name])
                        if part is not None:
                            failures.append("%s: task %r: %s option %s takes %s, not %r" % (
                                path, task.get("name"), module, name, options[name]["choices"], part))
                checked += 1
    for f in failures:
        print(f)
    print("module_options: %d tasks, %d failure(s)" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The summary record at the end of an AptSweepCli results file (jsonl or ecs), read on the
controller from the fetched copy: only the file's tail is read, so a results file of any size
costs the same. A file that is missing, empty, or whose last whole line is not a summary (a sweep
killed or ended early) gives found: false. With load_log, the engine's error lines of that
ioc-load.log come too (at most three), the feed and line that stopped the load.

    query('aptsweep_summary', path, load_log=LOG) -> [{found, summary, error, scan_id, load_errors}]
"""
import json
import os

from ansible.plugins.lookup import LookupBase

DOCUMENTATION = """
name: aptsweep_summary
short_description: the summary record of an AptSweepCli results file
description:
  - Reads the end of a results file written by AptSweepCli with --format jsonl or ecs and returns
    its summary record, the error it gives (when no sweep ran) and the run's scan id.
options:
  _terms:
    description: path of the results file on the controller
    required: true
  load_log:
    description: path of the fetched ioc-load.log, whose error lines are returned
    type: str
"""

TAIL = 256 * 1024


def summary_of(record):
    """(summary object, error, scan id) of a record, or None when it is not a summary record."""
    if not isinstance(record, dict):
        return None
    if isinstance(record.get("summary"), dict):  # jsonl
        s = record["summary"]
        return s, s.get("error"), record.get("scan_id")
    ours = record.get("aptsweep")
    if isinstance(ours, dict) and isinstance(ours.get("summary"), dict):  # ecs
        s = ours["summary"]
        error = s.get("error") or (record.get("error") or {}).get("message")
        return s, error, ours.get("scan_id")
    return None


def read_summary(path):
    result = {"found": False, "summary": None, "error": None, "scan_id": None}
    try:
        with open(path, "rb") as fh:
            fh.seek(0, os.SEEK_END)
            size = fh.tell()
            fh.seek(max(0, size - TAIL))
            tail = fh.read()
    except OSError:
        return result
    lines = tail.split(b"\n")
    if size > TAIL:
        lines = lines[1:]  # the first line of the tail may be cut
    # The last whole line decides: a summary written before records that came after it would not
    # be the end of this run. A line cut by a kill (no line end) is not a record.
    whole = [line for line in lines[:-1] if line.strip()]
    if not whole:
        return result
    try:
        record = json.loads(whole[-1].decode("utf-8"))
    except ValueError:
        return result
    found = summary_of(record)
    if found:
        result.update(found=True, summary=found[0], error=found[1], scan_id=found[2])
    return result


def load_errors(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as fh:
            return [line.strip()[len("error: "):] for line in fh if line.startswith("error: ")][:3]
    except OSError:
        return []


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        log = self.get_option("load_log")
        results = []
        for term in terms:
            result = read_summary(str(term))
            result["load_errors"] = load_errors(log) if log else []
            results.append(result)
        return results

#!/usr/bin/env python3
"""Checks an AptSweepCli output file of --format jsonl or ecs against what the sweep must have
found. Runs natively on the file the Windows program wrote; exits 1 with the reasons otherwise.

    check_records.py --format jsonl --file out.jsonl --rc 1 --win-root 'Z:\\t' --unix-root /t \
        --expect 'D|a.exe|APT.Test.Alpha|1|md5' --expect 'S|m\\huge.iso|too_large' \
        --summary 9,9,5,1 [--error 'could not be initialised']

--expect gives the detections (D) and entries not checked (S) in walk order, paths relative to the
roots; --summary is files counted, files scanned, detections, files not checked. The live step's
records (a running program's detection with its process; connection, hosts_entry and
dns_cache_entry) are checked field by field too, and the value an ECS one says it matched is its
own. The digest and size of each detection are taken from the file itself (under --unix-root).
Checked besides: UTF-8 without a byte order mark, LF line ends, one JSON object a line, every
documented field present and of its type, one host and one run id throughout, a unique event.id for
each ECS record, one summary and it comes last, its exit code the process's, its tool version that
of VERSION, each feed it lists with its size and SHA-256 as the file has them; each detection's
indicator value is the file's own digest of that kind (or, for a name, its name), and an ECS
detection's enrichment matches the file.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import sys

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SHA256 = re.compile(r"^[0-9a-f]{64}$")
KINDS = {"md5", "sha1", "sha256", "filename", "domain", "url", "ipv4", "unknown"}
NUMBER = (int, float)

# Field, type and (when fixed) value, by record kind.
JSONL_COMMON = [("@timestamp", str, None), ("host", dict, None), ("host.name", str, None),
                ("host.hostname", str, None), ("scan_id", str, None)]
JSONL = {
    "detection": JSONL_COMMON + [
        ("path", str, None), ("threat", str, None), ("sid", int, None),
        ("sha256", str, None), ("size", int, None), ("indicator_kind", str, None),
        ("indicator", dict, None), ("indicator.kind", str, None), ("indicator.value", str, None),
        ("indicator.feed", str, None), ("indicator.where", dict, None), ("indicator.sid", int, None)],
    "skip": JSONL_COMMON + [("path", str, None), ("skipped", str, None)],
    "summary": JSONL_COMMON + [("summary", dict, None)],
}
JSONL_LIVE = [("threat", str, None), ("sid", int, None), ("indicator", dict, None),
              ("indicator.kind", str, None), ("indicator.value", str, None), ("indicator.feed", str, None),
              ("indicator.where", dict, None), ("indicator.sid", int, None)]
NULL = type(None)
JSONL.update({
    "connection": JSONL_COMMON + JSONL_LIVE + [
        ("kind", str, "connection"), ("transport", str, None), ("state", (str, NULL), None),
        ("local", dict, None), ("local.address", str, None), ("local.port", int, None),
        ("remote", (dict, NULL), None), ("process", (dict, NULL), None), ("owner", str, None)],
    "hosts_entry": JSONL_COMMON + JSONL_LIVE + [
        ("kind", str, "hosts_entry"), ("file", str, None), ("line", int, None), ("entry", str, None),
        ("asked", str, None)],
    "dns_cache_entry": JSONL_COMMON + JSONL_LIVE + [("kind", str, "dns_cache_entry"), ("name", str, None)],
})
# A running program's detection (the live step) adds these to a detection record.
JSONL_PROCESS = [("process", dict, None), ("process.pid", int, None), ("loaded_as", str, None)]
LIVE_ACTIONS = {"connection-detected": "connection", "hosts-entry-detected": "hosts_entry",
                "dns-cache-entry-detected": "dns_cache_entry"}
ECS_COMMON = [("@timestamp", str, None), ("ecs.version", str, "8.11.0"), ("host.name", str, None),
              ("host.hostname", str, None), ("agent.type", str, "aptsweep"), ("agent.version", str, None),
              ("event.id", str, None), ("event.module", str, "aptsweep"),
              ("event.dataset", str, "aptsweep.sweep"), ("aptsweep.scan_id", str, None)]
ECS = {
    "detection": ECS_COMMON + [
        ("event.kind", str, "alert"), ("event.category", list, ["malware"]),
        ("event.type", list, ["info"]), ("event.outcome", str, "success"), ("event.severity", int, None),
        ("file.path", str, None), ("file.name", str, None), ("file.size", int, None),
        ("file.hash.sha256", str, None), ("rule.id", str, None), ("rule.name", str, None),
        ("threat.indicator.type", str, "file"), ("threat.enrichments", list, None),
        ("aptsweep.indicator_kind", str, None)],
    "skip": ECS_COMMON + [
        ("event.kind", str, "event"), ("event.outcome", str, "failure"),
        ("file.path", str, None), ("file.name", str, None), ("error.message", str, None)],
    "summary": ECS_COMMON + [
        ("event.kind", str, "event"), ("event.category", list, ["host"]), ("event.action", str, "sweep-summary"),
        ("event.outcome", str, None), ("event.start", str, None), ("event.end", str, None),
        ("event.duration", int, None), ("process.exit_code", int, None),
        ("aptsweep.summary", dict, None)],
}
ECS_LIVE = [("event.kind", str, "alert"), ("event.outcome", str, "success"), ("event.severity", int, None),
            ("rule.id", str, None), ("rule.name", str, None), ("threat.indicator.type", str, None),
            ("threat.enrichments", list, None), ("aptsweep.indicator_kind", str, None),
            ("aptsweep.kind", str, None)]
ECS.update({
    "connection": ECS_COMMON + ECS_LIVE + [
        ("event.category", list, ["network"]), ("event.type", list, ["connection"]), ("source.ip", str, None),
        ("source.port", int, None), ("network.transport", str, None), ("network.type", str, "ipv4"),
        ("threat.indicator.type", str, "ipv4-addr")],
    "hosts_entry": ECS_COMMON + ECS_LIVE + [
        ("event.category", list, ["configuration"]), ("event.type", list, ["info"]), ("file.path", str, None),
        ("file.name", str, "hosts"), ("destination", dict, None), ("aptsweep.hosts.line", int, None),
        ("aptsweep.hosts.entry", str, None)],
    "dns_cache_entry": ECS_COMMON + ECS_LIVE + [
        ("event.category", list, ["network"]), ("dns.question.name", str, None)],
})
ECS_PROCESS = [("process.pid", int, None), ("aptsweep.loaded_as", str, None)]
SUMMARY = [("files_counted", int), ("files_scanned", int), ("files_checked", int), ("detections", int),
           ("not_checked", int), ("reasons", dict), ("folders_not_checked", int), ("folder_reasons", dict),
           ("detections_lost", int), ("count_complete", bool), ("files_not_reached", (int, type(None))),
           ("interrupted", bool), ("duration_s", NUMBER), ("exit_code", int), ("live", dict)]

failures = []


def fail(msg):
    failures.append(msg)


def get(record, dotted):
    value = record
    for part in dotted.split("."):
        if not isinstance(value, dict) or part not in value:
            return KeyError
        value = value[part]
    return value


def kind_of(fmt, record):
    if fmt == "jsonl":
        if record.get("kind") in JSONL and "summary" not in record:
            return record["kind"]
        return "summary" if "summary" in record else "skip" if "skipped" in record else "detection"
    action = get(record, "event.action")
    return dict(LIVE_ACTIONS, **{"sweep-summary": "summary", "file-skipped": "skip"}).get(action, "detection")


def check_fields(fmt, n, record, kind):
    fields = (JSONL if fmt == "jsonl" else ECS)[kind]
    if kind == "detection" and ("process" in record):
        fields = fields + (JSONL_PROCESS if fmt == "jsonl" else ECS_PROCESS)
        loaded_as = record.get("loaded_as") if fmt == "jsonl" else get(record, "aptsweep.loaded_as")
        if loaded_as not in ("image", "module"):
            fail("line %d: loaded_as of a running program's detection" % n)
    for field, typ, fixed in fields:
        value = get(record, field)
        if value is KeyError:
            fail("line %d (%s): no %s" % (n, kind, field))
        elif not isinstance(value, typ) or (typ is int and isinstance(value, bool)):
            fail("line %d (%s): %s is %r, not %s" % (n, kind, field, value, typ))
        elif fixed is not None and value != fixed:
            fail("line %d (%s): %s is %r, not %r" % (n, kind, field, value, fixed))
    if fmt == "jsonl":
        extra = set(record) - {f.split(".")[0] for f, _, _ in fields}
        if extra:
            fail("line %d (%s): undocumented fields %s" % (n, kind, sorted(extra)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--format", required=True, choices=["jsonl", "ecs"])
    ap.add_argument("--file", required=True)
    ap.add_argument("--rc", type=int, required=True)
    ap.add_argument("--win-root", default="")
    ap.add_argument("--unix-root", default="")
    ap.add_argument("--expect", action="append", default=[],
                    help="D|rel path|threat|sid|kind or S|rel path|reason, in walk order")
    ap.add_argument("--summary")
    ap.add_argument("--feed-win-root", default="", help="where the feeds are, as the program names them")
    ap.add_argument("--feed-unix-root", default="")
    ap.add_argument("--error")
    args = ap.parse_args()
    fmt = args.format

    with open(args.file, "rb") as fh:
        data = fh.read()
    if data.startswith(b"\xef\xbb\xbf"):
        fail("the file starts with a byte order mark")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        fail("not UTF-8: %s" % e)
        text = data.decode("utf-8", "replace")
    if "\r" in text:
        fail("CR in the output: lines must end in LF alone")
    if not text.endswith("\n"):
        fail("the last record has no line end")
    records = []
    for n, line in enumerate(text.split("\n")[:-1], 1):
        try:
            record = json.loads(line)
        except ValueError as e:
            fail("line %d is not JSON (%s): %r" % (n, e, line[:200]))
            continue
        if not isinstance(record, dict):
            fail("line %d is not an object" % n)
            continue
        records.append((n, record))

    kinds = [kind_of(fmt, r) for _, r in records]
    if kinds.count("summary") != 1 or not kinds or kinds[-1] != "summary":
        fail("one summary, last, expected; record kinds: %s" % kinds)
    hosts, ids, event_ids = set(), set(), set()
    for (n, record), kind in zip(records, kinds):
        check_fields(fmt, n, record, kind)
        stamp = get(record, "@timestamp")
        if isinstance(stamp, str) and not TIMESTAMP.match(stamp):
            fail("line %d: @timestamp %r" % (n, stamp))
        hosts.add(get(record, "host.name"))
        if fmt == "ecs":
            event_id = get(record, "event.id")
            if event_id in event_ids:
                fail("line %d: event.id %r again" % (n, event_id))
            event_ids.add(event_id)
        ids.add(get(record, "scan_id" if fmt == "jsonl" else "aptsweep.scan_id"))
        if fmt == "ecs" and kind in LIVE_ACTIONS.values():
            # What the enrichment says matched is this record's own value there: the address (a block
            # or an address with its port as the indicator), or the host or one of its parents.
            enrichments = get(record, "threat.enrichments")
            first = enrichments[0] if isinstance(enrichments, list) and enrichments else {}
            atomic, field = get(first, "matched.atomic"), get(first, "matched.field")
            value = get(record, field) if isinstance(field, str) else KeyError
            if not isinstance(atomic, str) or value is KeyError:
                fail("line %d (%s): threat.enrichments %r" % (n, kind, enrichments))
            elif field.endswith(".ip"):
                if "/" not in atomic and value != atomic.split(":")[0]:
                    fail("line %d: %s is %r, the enrichment matched %r" % (n, field, value, atomic))
            elif value != atomic and not str(value).endswith("." + atomic):
                fail("line %d: %s is %r, the enrichment matched %r" % (n, field, value, atomic))
    if len(hosts) != 1 or "" in hosts:
        fail("host names: %s" % hosts)
    if len(ids) != 1 or not all(isinstance(i, str) and UUID.match(i) for i in ids):
        fail("run ids: %s" % ids)

    # What was found, in order.
    def unix_path(win):
        if not win.startswith(args.win_root):
            return None
        return args.unix_root + win[len(args.win_root):].replace("\\", "/")

    got, want = [], []
    for (n, record), kind in zip(records, kinds):
        if kind == "detection":
            if fmt == "jsonl":
                path, threat, sid = record.get("path"), record.get("threat"), record.get("sid")
                digest, size, ikind = record.get("sha256"), record.get("size"), record.get("indicator_kind")
            else:
                path, threat, sid = get(record, "file.path"), get(record, "rule.name"), get(record, "rule.id")
                sid = int(sid) if isinstance(sid, str) and sid.isdigit() else sid
                digest, size = get(record, "file.hash.sha256"), get(record, "file.size")
                ikind = get(record, "aptsweep.indicator_kind")
                if isinstance(path, str) and get(record, "file.name") != path.split("\\")[-1]:
                    fail("line %d: file.name %r of %r" % (n, get(record, "file.name"), path))
            if ikind not in KINDS:
                fail("line %d: indicator kind %r" % (n, ikind))
            # What matched: the indicator's value, and the ECS enrichment, against the file itself.
            if fmt == "jsonl":
                value, feed = get(record, "indicator.value"), get(record, "indicator.feed")
                if get(record, "indicator.kind") != ikind or get(record, "indicator.sid") != sid:
                    fail("line %d: indicator %r against kind %r, sid %r" % (n, record.get("indicator"), ikind, sid))
            else:
                enrichments = get(record, "threat.enrichments")
                first = enrichments[0] if isinstance(enrichments, list) and enrichments else {}
                value, feed = get(first, "matched.atomic"), get(first, "indicator.provider")
                field = {"md5": "file.hash.md5", "sha1": "file.hash.sha1", "sha256": "file.hash.sha256",
                         "filename": "file.name"}.get(ikind)
                if get(first, "matched.type") != "indicator_match_rule" or get(first, "matched.field") != field:
                    fail("line %d: threat.enrichments %r" % (n, enrichments))
                elif get(record, field) != value:
                    fail("line %d: %s is %r, the enrichment matched %r" % (n, field, get(record, field), value))
            if not (isinstance(feed, str) and feed):
                fail("line %d: no feed for the indicator" % n)
            local = unix_path(path) if isinstance(path, str) else None
            if local and os.path.isfile(local):
                with open(local, "rb") as fh:
                    content = fh.read()
                if digest != hashlib.sha256(content).hexdigest():
                    fail("line %d: sha256 %r, the file's is %s" % (n, digest, hashlib.sha256(content).hexdigest()))
                if size != len(content):
                    fail("line %d: size %r, the file has %d bytes" % (n, size, len(content)))
                if ikind in ("md5", "sha1", "sha256") and value != hashlib.new(ikind, content).hexdigest():
                    fail("line %d: the indicator %r is not the file's %s" % (n, value, ikind))
                if ikind == "filename" and not (isinstance(value, str) and value):
                    fail("line %d: the name indicator has no value" % n)
            elif not (isinstance(digest, str) and SHA256.match(digest)):
                fail("line %d: sha256 %r" % (n, digest))
            got.append("D %s|%s|%s|%s" % (path, threat, sid, ikind))
        elif kind == "skip":
            path = record.get("path") if fmt == "jsonl" else get(record, "file.path")
            reason = record.get("skipped") if fmt == "jsonl" else get(record, "error.message")
            got.append("S %s|%s" % (path, reason))
    for item in args.expect:
        tag, rel, rest = item.split("|", 2)
        want.append("%s %s\\%s|%s" % (tag, args.win_root, rel, rest))
    if got != want:
        fail("records, in walk order:\n  %s\nexpected:\n  %s" % ("\n  ".join(got), "\n  ".join(want)))

    if records and kinds[-1] == "summary":
        n, record = records[-1]
        summary = record.get("summary") if fmt == "jsonl" else get(record, "aptsweep.summary")
        if isinstance(summary, dict):
            for field, typ in SUMMARY:
                value = summary.get(field, KeyError)
                if value is KeyError or not isinstance(value, typ) or (typ is int and isinstance(value, bool)):
                    fail("summary: %s is %r" % (field, value))
            # The counts add up: every file counted was checked or not checked, or (after an
            # interruption) not reached.
            if "error" not in summary and summary.get("count_complete") is True:
                parts = [summary.get(k) for k in ("files_checked", "not_checked")]
                if summary.get("interrupted"):
                    parts.append(summary.get("files_not_reached"))
                if all(isinstance(x, int) for x in parts) and sum(parts) != summary.get("files_counted"):
                    fail("summary counts do not add up: %s" % summary)
            if summary.get("exit_code") != args.rc:
                fail("summary exit code %r, the process gave %d" % (summary.get("exit_code"), args.rc))
            # The run: the tool's version as the repository has it, each feed as the file is.
            tool = summary.get("tool") or {}
            version_file = os.path.join(os.environ.get("APTSWEEP_SRC", ""), "VERSION")
            if os.path.isfile(version_file):
                with open(version_file) as fh:
                    if tool.get("version") != fh.read().strip():
                        fail("summary tool %r, VERSION says %r" % (tool, open(version_file).read().strip()))
            if not isinstance(summary.get("targets"), list) or not isinstance(summary.get("feeds"), (list, type(None))):
                fail("summary targets %r, feeds %r" % (summary.get("targets"), summary.get("feeds")))
            for feed in summary.get("feeds") or []:
                local = unix_path(feed.get("path", ""))
                if args.feed_win_root and feed.get("path", "").startswith(args.feed_win_root):
                    local = args.feed_unix_root + feed["path"][len(args.feed_win_root):].replace("\\", "/")
                if not isinstance(feed.get("indicators"), dict) or not isinstance(feed.get("lines_refused"), int):
                    fail("summary feed %r" % feed)
                if args.feed_win_root and not (local and os.path.isfile(local)):
                    fail("summary feed %r is no file under %s" % (feed, args.feed_win_root))
                if local and os.path.isfile(local):
                    with open(local, "rb") as fh:
                        content = fh.read()
                    if (feed.get("size"), feed.get("sha256")) != (len(content), hashlib.sha256(content).hexdigest()):
                        fail("summary feed %r: the file has %d bytes, SHA-256 %s" %
                             (feed, len(content), hashlib.sha256(content).hexdigest()))
            if fmt == "ecs":
                def ms(stamp):
                    try:
                        return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
                    except (TypeError, ValueError):
                        return None
                start, end = ms(get(record, "event.start")), ms(get(record, "event.end"))
                if start and end and get(record, "event.duration") != (end - start) // datetime.timedelta(milliseconds=1) * 1000000:
                    fail("event.duration %r is not end minus start (%s, %s)" %
                         (get(record, "event.duration"), get(record, "event.start"), get(record, "event.end")))
            if fmt == "ecs" and get(record, "process.exit_code") != args.rc:
                fail("process.exit_code %r, the process gave %d" % (get(record, "process.exit_code"), args.rc))
            if args.summary:
                want_counts = [int(x) for x in args.summary.split(",")]
                got_counts = [summary.get(k) for k in ("files_counted", "files_scanned", "detections", "not_checked")]
                if got_counts != want_counts:
                    fail("summary counts %s, expected %s" % (got_counts, want_counts))
            if args.error and args.error not in str(summary.get("error", "")):
                fail("summary error %r lacks %r" % (summary.get("error"), args.error))
            if not args.error and "error" in summary:
                fail("summary error %r after a sweep" % summary["error"])

    if failures:
        print("check_records %s %s: %d failure(s)" % (fmt, args.file, len(failures)))
        for f in failures:
            print("  " + f)
        return 1
    print("check_records %s: %d records ok" % (fmt, len(records)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

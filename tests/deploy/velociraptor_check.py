#!/usr/bin/env python3
"""Checks the Velociraptor artifact as far as can be done without Velociraptor, then runs the
command lines it builds under Wine and reads the output with the artifact's own field names.
Velociraptor is not packaged for this machine; nothing here runs VQL.

    velociraptor_check.py --artifact A.yaml --zip AptSweep-x.zip --work DIR --cases cases.json
        --rows rows.json

1. The YAML parses and uses only the fields of Velociraptor's artifact format (Artifact,
   ArtifactParameter, Tool, ArtifactSource, ColumnType, Resources in artifacts/proto/artifact.proto),
   with parameter and column types the format and the GUI know; the AptSweep tool pins the
   zip's SHA-256; no source has a precondition of its own (so the sources run in order and share
   the sweep's results); every tool and parameter the VQL names is declared and used; every exit
   code 0 to 5 has a meaning.
2. For each case of --cases (a JSON list of {name, folders, feeds: [[name, file]...], tool_feed,
   engine, config_append}), the zip is unpacked into a folder of its own as the artifact's unzip
   does, the feeds are written under the names the artifact's FeedRows expression gives them and
   the settings as it writes them, the Argv expression of the Detections source is evaluated with
   those values and run under Wine. engine replaces ZQNIOC.so and config_append is added to the
   release's config.ini, for cases the release cannot give by itself (a crash).
3. The output file is read as parse_jsonl would, and each source's rows are made from it with the
   columns its final SELECT names; a column whose record field the program does not write fails.
   The Summary's two branches are evaluated as its if() chooses: the summary record's fields when
   there is one, else the exit code and standard error. Every record is selected by the WHERE of
   its own source only, and still is with the values the program writes for what the engine left
   out (an empty threat name, no digest or size). Each case's rows, exit code and command line go
   to --rows as JSON for the caller to check.
"""
import argparse
import csv
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import yaml

ARTIFACT = {"name", "aliases", "description", "author", "reference", "references",
            "required_permissions", "implied_permissions", "impersonate", "resources", "tools",
            "precondition", "parameters", "type", "sources", "imports", "export", "reports",
            "column_types"}
PARAMETER = {"name", "default", "description", "type", "friendly_name", "choices",
             "validating_regex", "artifact_type", "sources"}
PARAMETER_TYPES = {"", "string", "int", "int64", "integer", "float", "bool", "timestamp", "regex",
                   "regex_array", "yara", "json", "json_array", "csv", "choices", "multichoice",
                   "hidden", "redacted", "upload", "upload_file", "server_metadata", "artifactset",
                   "xml", "yaml", "starlark"}
TOOL = {"name", "url", "github_project", "github_asset_regex", "serve_locally", "admin_override",
        "expected_hash", "version", "materialize", "filestore_path"}
SOURCE = {"name", "description", "precondition", "query", "queries", "notebook"}
COLUMN = {"name", "type", "description"}
RESOURCES = {"timeout", "ops_per_second", "cpu_limit", "iops_limit", "max_rows", "max_upload_bytes",
             "max_batch_wait", "max_batch_rows", "max_batch_rows_buffer"}
# The column types the GUI renders (gui/.../core/table.jsx getFormatter).
COLUMN_TYPES = {"mb", "timestamp", "nano_timestamp", "nobreak", "tree", "url", "url_internal",
                "safe_url", "flow", "flow_id", "collapsed", "download", "preview_upload",
                "upload_preview", "client", "client_id", "hex", "base64hex", "base64", "string",
                "bool", "date", "number", "json/0", "json/1", "json/2", "json/3", "hidden", "log",
                "log_level", "translated"}
NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)*$")

failures = []


def fail(msg):
    failures.append(msg)


def keys_within(what, mapping, allowed):
    if not isinstance(mapping, dict):
        fail("%s is not a mapping" % what)
        return
    extra = set(mapping) - allowed
    if extra:
        fail("%s: fields the artifact format does not define: %s" % (what, sorted(extra)))


def check_format(art, zip_digest):
    keys_within("artifact", art, ARTIFACT)
    for field in ("name", "description", "type", "precondition", "parameters", "tools", "sources",
                  "column_types"):
        if field not in art:
            fail("artifact: no %s" % field)
    if not NAME.match(str(art.get("name", ""))) or art.get("name") != "Windows.Detection.AptSweep":
        fail("artifact name %r" % art.get("name"))
    if art.get("type") != "CLIENT":
        fail("type %r, not CLIENT" % art.get("type"))
    if "windows" not in str(art.get("precondition", "")).lower():
        fail("precondition %r does not ask for Windows" % art.get("precondition"))
    keys_within("resources", art.get("resources", {}), RESOURCES)
    params = {}
    for p in art.get("parameters", []):
        keys_within("parameter %s" % p.get("name"), p, PARAMETER)
        if p.get("type", "") not in PARAMETER_TYPES:
            fail("parameter %s: type %r" % (p.get("name"), p.get("type")))
        if "default" in p and not isinstance(p["default"], str):
            fail("parameter %s: default %r is not a string" % (p.get("name"), p["default"]))
        params[p.get("name")] = p
    tools = {}
    for t in art.get("tools", []):
        keys_within("tool %s" % t.get("name"), t, TOOL)
        tools[t.get("name")] = t
    release = tools.get("AptSweep", {})
    if not release.get("url") or release.get("expected_hash") != zip_digest:
        fail("tool AptSweep: expected_hash %r, the zip's SHA-256 is %s" % (release.get("expected_hash"), zip_digest))
    sources = art.get("sources", [])
    for s in sources:
        keys_within("source %s" % s.get("name"), s, SOURCE)
        if "precondition" in s:
            fail("source %s has a precondition: the sources would run apart and not share the sweep" % s.get("name"))
        if not isinstance(s.get("query"), str):
            fail("source %s: no query" % s.get("name"))
    names = ["Detections", "Skipped", "Connections", "HostsEntries", "CachedNames", "Summary"]
    if [s.get("name") for s in sources] != names:
        fail("sources %s" % [s.get("name") for s in sources])
    vql = "\n".join(s.get("query", "") for s in sources)
    for tool in re.findall(r'ToolName="(\w+)"', vql):
        if tool not in tools:
            fail("the VQL fetches tool %s, which is not declared" % tool)
    for name in params:
        if not re.search(r"\b%s\b" % re.escape(name), vql):
            fail("parameter %s is never used" % name)
    columns = set()
    for s in sources:
        if s.get("name") == "Summary":
            columns |= {c for _, c in summary_branches(s.get("query", ""))[1]}
        else:
            columns |= {c for _, c in final_select(s.get("query", ""))[0]}
    for c in art.get("column_types", []):
        keys_within("column type %s" % c.get("name"), c, COLUMN)
        if c.get("type") not in COLUMN_TYPES:
            fail("column %s: type %r is not one the GUI renders" % (c.get("name"), c.get("type")))
        if c.get("name") not in columns | {"Upload"}:
            fail("column type for %s, which no source produces" % c.get("name"))
    return params, sources


# A small evaluator for the Argv expression: string literals, names, lists, "+" and if().
TOKEN = re.compile(r"\s*(?:(\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*')|([A-Za-z_][\w.]*)|([\[\](),+=]))")


def evaluate(expr, env):
    tokens, pos = [], 0
    expr = expr.strip()
    while pos < len(expr):
        m = TOKEN.match(expr, pos)
        if not m or m.end() == pos:
            raise ValueError("cannot read %r" % expr[pos:pos + 20])
        tokens.append(m.group(1) and ("str", m.group(1)[1:-1]) or m.group(2) and ("id", m.group(2))
                      or ("op", m.group(3)))
        pos = m.end()
    at = [0]

    def peek():
        return tokens[at[0]] if at[0] < len(tokens) else ("end", "")

    def take(kind=None, value=None):
        tok = peek()
        if (kind and tok[0] != kind) or (value and tok[1] != value):
            raise ValueError("expected %s %s, found %s" % (kind, value, tok))
        at[0] += 1
        return tok

    def term():
        kind, value = peek()
        if kind == "str":
            take()
            return value
        if kind == "op" and value == "[":
            take()
            items = []
            while peek() != ("op", "]"):
                items.append(sum_())
                if peek() == ("op", ","):
                    take()
            take("op", "]")
            return items
        if kind == "id" and value == "if":
            take()
            take("op", "(")
            args = {}
            while peek() != ("op", ")"):
                name = take("id")[1]
                take("op", "=")
                args[name] = sum_()
                if peek() == ("op", ","):
                    take()
            take("op", ")")
            return args.get("then") if args.get("condition") else args.get("else")
        if kind == "id":
            take()
            if value not in env:
                raise ValueError("no value for %s" % value)
            return env[value]
        raise ValueError("unexpected %s" % (peek(),))

    def sum_():
        value = term()
        while peek() == ("op", "+"):
            take()
            right = term()
            if not isinstance(value, list) or not isinstance(right, list):
                raise ValueError("+ of %r and %r" % (value, right))
            value = value + right
        return value

    result = sum_()
    if peek()[0] != "end":
        raise ValueError("left over: %s" % (tokens[at[0]:],))
    return result




def strip_comments(query):
    return re.sub(r"(?m)^\s*--.*$", "", query)


def split_top(text, sep=","):
    """text split at the separators outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "\"'":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def columns_of(select_list):
    """[(expression, column)] of a SELECT list."""
    out = []
    for item in split_top(select_list):
        m = re.match(r"(.*\S)\s+AS\s+(\w+)$", item, re.S)
        if not m:
            fail("column %r has no AS name" % item)
            continue
        out.append((" ".join(m.group(1).split()), m.group(2)))
    return out


def final_select(query):
    """The columns and the WHERE field of a source's last SELECT over Records."""
    text = strip_comments(query)
    m = re.search(r"SELECT\s+((?:(?!SELECT).)*?)\s+FROM\s+Records\s+WHERE\s+(\w+)\s*$", text, re.S)
    if not m:
        fail("no final SELECT ... FROM Records WHERE ... in %r" % query[:80])
        return [], None
    return columns_of(m.group(1)), m.group(2)


def summary_branches(query):
    """The Summary source: its WHERE over Records and the columns of its then and else branches."""
    text = strip_comments(query)
    where = re.search(r"LET\s+Summaries\s+<=\s+SELECT\s+\*\s+FROM\s+Records\s+WHERE\s+(\w+)", text)
    m = re.search(r"SELECT\s+\*\s+FROM\s+if\(condition=Summaries,\s*then=\{\s*SELECT\s+(.*?)\s+FROM\s+Summaries\s*\},"
                  r"\s*else=\{\s*SELECT\s+(.*?)\s+FROM\s+scope\(\)\s*\}\)\s*$", text, re.S)
    if not where or not m:
        fail("the Summary source is not: LET Summaries <= SELECT * FROM Records WHERE ...; "
             "SELECT * FROM if(condition=Summaries, then={SELECT ... FROM Summaries}, else={SELECT ... FROM scope()})")
        return None, [], []
    then, other = columns_of(m.group(1)), columns_of(m.group(2))
    if [c for _, c in then] != [c for _, c in other]:
        fail("the Summary's branches give different columns: %s / %s" % ([c for _, c in then], [c for _, c in other]))
    return where.group(1), then, other


MISSING = object()


def field(record, dotted):
    value = record
    for part in dotted.split("."):
        value = value.get(part, MISSING) if isinstance(value, dict) else MISSING
    return value


def column_value(expr, record, env, what):
    """A column expression of the artifact: NULL, a record field or a LET name, or the meaning of
    an exit code (get(item=Meanings, field=str(str=X)))."""
    if expr == "NULL":
        return None
    m = re.match(r"get\(item=Meanings, field=str\(str=([\w.]+)\)\)$", expr)
    if m:
        code = column_value(m.group(1), record, env, what)
        return env["Meanings"].get(str(code)) if code is not None else None
    if re.match(r"[\w.]+$", expr):
        if record is not None:
            value = field(record, expr)
            if value is not MISSING:
                return value
        if expr in env:
            return env[expr]
        if expr == "summary.error" and record is not None:
            return None  # written only when no sweep ran
        fail("%s reads %s, which neither the record nor the query has: %s" % (what, expr, record))
        return None
    fail("%s: an expression this check does not know: %s" % (what, expr))
    return None


def feed_names(detections, feeds, tool_feed):
    """The file names the artifact gives the feeds: its FeedRows format and regex_replace, and the
    tool feed's literal name."""
    text = strip_comments(detections)
    m = re.search(r'format\(format="([^"]+)", args=\[count\(\),\s*regex_replace\(source=Name, re="([^"]+)", '
                  r'replace="([^"]*)"\)\]\) AS FileName', text)
    t = re.search(r'SELECT "([^"]+)" AS FileName, copy\(filename=OSPath', text)
    if not m or not t:
        fail("no FeedRows format(... count(), regex_replace(source=Name ...)) or no tool feed name in Detections")
        return [], None
    names = [m.group(1) % (i + 1, re.sub(m.group(2), m.group(3), name)) for i, (name, _) in enumerate(feeds)]
    return names, (t.group(1) if tool_feed else None)


def unix_of(win):
    return win[2:].replace("\\", "/") if win[:2].upper() == "Z:" else None


def win_of(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_sweep(argv, out_file):
    exe = unix_of(argv[0])
    proc = subprocess.run(["wine", exe] + argv[1:], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    # As the artifact reads them: the results file, or the partial one a sweep that did not end left.
    records = []
    path = unix_of(out_file)
    path = path if os.path.exists(path) else path + ".partial"
    if os.path.exists(path):
        with open(path, encoding="utf-8") as fh:
            records = [json.loads(line) for line in fh if line.strip()]
    stderr = "\n".join(line for line in proc.stderr.decode("utf-8", "replace").replace("\r", "").splitlines()
                       if not re.match(r"^[0-9a-f]{4}:(err|fixme|warn):", line))
    return proc.returncode, stderr + ("\n" if stderr else ""), records


def rows_of(sources, records, env):
    """Each source's rows as the artifact's queries make them from the records."""
    tables = {}
    for s in sources:
        if s["name"] == "Summary":
            where, then, other = summary_branches(s.get("query", ""))
            chosen = [r for r in records if where and r.get(where)]
            if chosen:
                rows = [{c: column_value(e, r, env, "Summary") for e, c in then} for r in chosen]
            else:
                rows = [{c: column_value(e, None, env, "Summary (no record)") for e, c in other}]
            tables["Summary"] = rows
            continue
        columns, where = final_select(s.get("query", ""))
        tables[s["name"]] = [{c: column_value(e, r, env, "source %s" % s["name"]) for e, c in columns
                              if not e.startswith("if(")}
                             for r in records if r.get(where)]
        upload = re.search(r"upload\(file=(\w+)\)", s.get("query", ""))
        if upload and any(upload.group(1) not in r for r in records if r.get(where)):
            fail("source %s uploads the field %s, which its records lack" % (s["name"], upload.group(1)))
    return tables


# The values the program writes for what the engine left out: a detection without a threat name
# or without the file's facts. Such a record is still of its kind.
LEFT_OUT = {"threat": "", "sha256": None, "size": None}


def check_selection(sources, records):
    """Each record, and each with LEFT_OUT applied, is selected by the one source of its kind: the
    source whose columns read only fields the record holds."""
    reads = {}
    for s in sources:
        if s["name"] == "Summary":
            where, then, _ = summary_branches(s.get("query", ""))
            fields = {e.split(".")[0] for e, _ in then if re.match(r"[\w.]+$", e)} - {"Stderr", "LoadLogUpload"}
        else:
            columns, where = final_select(s.get("query", ""))
            fields = {e.split(".")[0] for e, _ in columns if re.match(r"[\w.]+$", e)}
        reads[s["name"]] = (fields, where)
    for record in records:
        kinds = [name for name, (fields, _) in reads.items() if fields <= set(record)]
        if len(kinds) != 1:
            fail("record %s is of %d sources' kind: %s" % (record, len(kinds), kinds))
            continue
        for variant in (record, dict(record, **{k: v for k, v in LEFT_OUT.items() if k in record})):
            chosen = [name for name, (_, where) in reads.items() if variant.get(where)]
            if chosen != kinds:
                fail("record %s is a %s row, but the WHERE fields select it for %s" % (variant, kinds[0], chosen))


def exit_code_meanings(params):
    rows = list(csv.DictReader(io.StringIO(params.get("ExitCodes", {}).get("default", ""))))
    meanings = {r.get("Code"): r.get("Meaning") for r in rows}
    missing = [str(c) for c in range(6) if not meanings.get(str(c))]
    if missing:
        fail("ExitCodes gives no meaning for %s" % ", ".join(missing))
    header = params.get("Feeds", {}).get("default", "").strip()
    if params.get("Feeds", {}).get("type") != "csv" or header != "Name,Content":
        fail("parameter Feeds: type %r, default %r (a csv of Name,Content)" % (params.get("Feeds", {}).get("type"), header))
    return meanings


def run_case(case, args, params, sources, argv_expr, meanings):
    """Unpacks the zip for the case, writes what the collection would write, runs the command line
    and returns the rows of each source."""
    work = os.path.join(os.path.abspath(args.work), case["name"])
    shutil.rmtree(work, ignore_errors=True)
    with zipfile.ZipFile(args.zip) as z:
        z.extractall(work)
    if case.get("engine"):
        shutil.copy(case["engine"], os.path.join(work, "ZQNIOC.so"))
    if case.get("config_append"):
        with open(os.path.join(work, "config.ini"), "a", newline="") as fh:
            fh.write(case["config_append"])
    feeds = case.get("feeds", [])
    names, tool_name = feed_names(sources[0]["query"], feeds, case.get("tool_feed"))
    for name, (_, path) in zip(names, feeds):
        if os.path.dirname(os.path.normpath(os.path.join(work, name))) != work:
            fail("case %s: the feed %r is written outside the work folder as %r" % (case["name"], _, name))
        shutil.copy(path, os.path.join(work, name))
    if tool_name:
        shutil.copy(case["tool_feed"], os.path.join(work, tool_name))
    feed_list = ";".join(([tool_name] if tool_name else []) + names)
    if feed_list:
        with open(os.path.join(work, "sweep.ini"), "w", newline="") as fh:
            fh.write(params.get("SweepSettings", {}).get("default", "").replace("%v", feed_list))
    env = {
        "Exe": win_of(os.path.join(work, "AptSweepCli.exe")),
        "OutFile": win_of(os.path.join(work, "results.jsonl")),
        "ConfigFile": win_of(os.path.join(work, "sweep.ini")),
        "FeedList": feed_list,
        "Folders.Folder": case.get("folders", []),
    }
    try:
        argv = evaluate(argv_expr, env)
    except ValueError as e:
        fail("Argv: %s" % e)
        return None
    if not all(isinstance(a, str) for a in argv):
        fail("Argv is not a list of strings: %r" % argv)
        return None
    rc, stderr, records = run_sweep(argv, env["OutFile"])
    print("case %s: %s -> exit code %d" % (case["name"], argv, rc))
    load_log = os.path.join(work, "ioc-load.log")
    env.update(ReturnCode=rc, Stderr=stderr, Meanings=meanings,
               LoadLogUpload="ioc-load.log" if os.path.exists(load_log) else None)
    check_selection(sources, records)
    return {"rc": rc, "argv": argv, "feed_files": names, "rows": rows_of(sources, records, env)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--artifact", required=True)
    ap.add_argument("--zip", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cases", required=True)
    ap.add_argument("--rows", required=True)
    args = ap.parse_args()

    with open(args.artifact, encoding="utf-8") as fh:
        art = yaml.safe_load(fh)
    with open(args.zip, "rb") as fh:
        digest = hashlib.sha256(fh.read()).hexdigest()
    params, sources = check_format(art, digest)
    meanings = exit_code_meanings(params)
    detections = sources[0]["query"] if sources else ""
    m = re.search(r"LET Argv <= (.*?)\n\s*LET ", strip_comments(detections), re.S)
    if not m:
        fail("no LET Argv <= ... in the Detections source")
        return report()
    with open(args.cases, encoding="utf-8") as fh:
        cases = json.load(fh)
    out = {}
    for case in cases:
        result = run_case(case, args, params, sources, m.group(1), meanings)
        if result is None:
            return report()
        out[case["name"]] = result
    with open(args.rows, "w") as fh:
        json.dump(out, fh, indent=1)
    return report()


def report():
    if failures:
        print("velociraptor_check: %d failure(s)" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    print("velociraptor_check: artifact ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

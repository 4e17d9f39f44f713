#!/usr/bin/env python3
"""Checks the Velociraptor artifact as far as can be done without Velociraptor, then runs the
command line it builds under Wine on a fixture and reads the output with the artifact's own field
names. Velociraptor is not packaged for this machine; nothing here runs VQL.

    velociraptor_check.py --artifact A.yaml --zip AptSweep-x.zip --work DIR --feed FEED
        --folder 'Z:\\fixture' --rows rows.json

1. The YAML parses and uses only the fields of Velociraptor's artifact format (Artifact,
   ArtifactParameter, Tool, ArtifactSource, ColumnType, Resources in artifacts/proto/artifact.proto),
   with parameter and column types the format and the GUI know; the AptSweep tool pins the
   zip's SHA-256; no source has a precondition of its own (so the sources run in order and share
   the sweep's results); every tool and parameter the VQL names is declared.
2. The Argv expression of the Detections source is evaluated with the values the collection would
   have (the zip unpacked into --work as the artifact's unzip does, the feed and settings file
   written as the artifact writes them), and run under Wine: once with UploadedFeed and --folder,
   once without (bundled feed) on an empty folder.
3. The output file is read as parse_jsonl would, and each source's rows are made from it with the
   columns its final SELECT names; a column whose record field the program does not write fails.
   Every record is selected by the WHERE of its own source only, and still is with the values the
   program writes for what the engine left out (an empty threat name, no digest or size).
   The rows of the first run are written to --rows as JSON for the caller to check.
"""
import argparse
import hashlib
import json
import os
import re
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
    if [s.get("name") for s in sources] != ["Detections", "Skipped", "Summary"]:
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
        columns |= {c for _, c in final_select(s.get("query", ""))[0]}
    for c in art.get("column_types", []):
        keys_within("column type %s" % c.get("name"), c, COLUMN)
        if c.get("type") not in COLUMN_TYPES:
            fail("column %s: type %r is not one the GUI renders" % (c.get("name"), c.get("type")))
        if c.get("name") not in columns | {"Upload"}:
            fail("column type for %s, which no source produces" % c.get("name"))
    return params, sources


def final_select(query):
    """The (field, column) pairs and the WHERE field of a source's last SELECT over Records."""
    text = re.sub(r"(?m)^\s*--.*$", "", query)
    m = re.search(r"SELECT\s+((?:(?!SELECT).)*?)\s+FROM\s+Records\s+WHERE\s+(\w+)\s*$", text, re.S)
    if not m:
        fail("no final SELECT ... FROM Records WHERE ... in %r" % query[:80])
        return [], None
    return re.findall(r"([\w.]+)\s+AS\s+(\w+)", m.group(1)), m.group(2)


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


def unix_of(win):
    return win[2:].replace("\\", "/") if win[:2].upper() == "Z:" else None


def win_of(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_sweep(argv, out_file):
    if os.path.exists(unix_of(out_file)):
        os.remove(unix_of(out_file))
    exe = unix_of(argv[0])
    proc = subprocess.run(["wine", exe] + argv[1:], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)
    records = []
    if os.path.exists(unix_of(out_file)):
        with open(unix_of(out_file), encoding="utf-8") as fh:
            records = [json.loads(line) for line in fh if line.strip()]
    return proc.returncode, proc.stderr.decode("utf-8", "replace"), records


def rows_of(sources, records):
    """Each source's rows as the artifact's final SELECTs make them from the records."""
    tables = {}
    for s in sources:
        columns, where = final_select(s.get("query", ""))
        rows = []
        for record in records:
            if not record.get(where):
                continue
            row = {}
            for field, column in columns:
                value = record
                for part in field.split("."):
                    value = value.get(part, KeyError) if isinstance(value, dict) else KeyError
                if value is KeyError and field != "summary.error":
                    fail("source %s reads %s, which the record has not: %s" % (s["name"], field, record))
                row[column] = None if value is KeyError else value
            rows.append(row)
        tables[s["name"]] = rows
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
        columns, where = final_select(s.get("query", ""))
        reads[s["name"]] = ({f.split(".")[0] for f, _ in columns}, where)
    for record in records:
        kinds = [name for name, (fields, _) in reads.items() if fields <= set(record)]
        if len(kinds) != 1:
            fail("record %s is of %d sources' kind: %s" % (record, len(kinds), kinds))
            continue
        for variant in (record, dict(record, **{k: v for k, v in LEFT_OUT.items() if k in record})):
            chosen = [name for name, (_, where) in reads.items() if variant.get(where)]
            if chosen != kinds:
                fail("record %s is a %s row, but the WHERE fields select it for %s" % (variant, kinds[0], chosen))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--artifact", required=True)
    ap.add_argument("--zip", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--feed", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--empty-folder", required=True)
    ap.add_argument("--rows", required=True)
    args = ap.parse_args()

    with open(args.artifact, encoding="utf-8") as fh:
        art = yaml.safe_load(fh)
    with open(args.zip, "rb") as fh:
        digest = hashlib.sha256(fh.read()).hexdigest()
    params, sources = check_format(art, digest)

    detections = sources[0]["query"] if sources else ""
    m = re.search(r"LET Argv <= (.*?)\n\s*LET ", re.sub(r"(?m)^\s*--.*$", "", detections), re.S)
    if not m:
        fail("no LET Argv <= ... in the Detections source")
        return report()
    # What the collection has in hand: the zip unpacked into the work folder, the feed fetched.
    work = os.path.abspath(args.work)
    with zipfile.ZipFile(args.zip) as z:
        z.extractall(work)
    env = {
        "Exe": win_of(os.path.join(work, "AptSweepCli.exe")),
        "OutFile": win_of(os.path.join(work, "results.jsonl")),
        "ConfigFile": win_of(os.path.join(work, "sweep.ini")),
    }
    settings = params.get("SweepSettings", {}).get("default", "")
    with open(os.path.join(work, "sweep.ini"), "w") as fh:
        fh.write(settings.replace("%v", win_of(args.feed)))

    tables = None
    for uploaded, folder in ((True, args.folder), (False, args.empty_folder)):
        env["UploadedFeed"] = uploaded
        env["Folders.Folder"] = [folder]
        try:
            argv = evaluate(m.group(1), env)
        except ValueError as e:
            fail("Argv: %s" % e)
            return report()
        if not all(isinstance(a, str) for a in argv):
            fail("Argv is not a list of strings: %r" % argv)
            return report()
        rc, stderr, records = run_sweep(argv, env["OutFile"])
        print("argv (UploadedFeed=%s): %s -> exit code %d" % (uploaded, argv, rc))
        if rc not in (0, 1):
            fail("AptSweepCli refused the command line %s: exit code %d, %s" % (argv, rc, stderr.strip()))
        current = rows_of(sources, records)
        check_selection(sources, records)
        if not uploaded:
            summary = current.get("Summary", [])
            if len(summary) != 1 or summary[0].get("ExitCode") != 0 or rc != 0:
                fail("bundled feed on an empty folder: exit code %d, summary %s" % (rc, summary))
        else:
            tables = current
    with open(args.rows, "w") as fh:
        json.dump(tables, fh, indent=1)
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

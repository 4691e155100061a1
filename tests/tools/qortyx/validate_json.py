#!/usr/bin/env python3
"""Validates qortyx --json output against the schemas of docs/json.

usage: validate_json.py SCHEMA_DIR CASES_FILE

Each line of CASES_FILE is "SCHEMA_NAME<TAB>OUTPUT_FILE"; every line of
OUTPUT_FILE must be one JSON object valid against SCHEMA_DIR/SCHEMA_NAME
.schema.json. Every schema is itself checked first. Prints one line per
refusal and exits 1 when there is any.
"""
import json
import pathlib
import sys

import jsonschema


def main():
    schema_dir = pathlib.Path(sys.argv[1]).resolve()
    schemas = {}
    store = {}
    for path in sorted(schema_dir.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[path.name[: -len(".schema.json")]] = (path, schema)
        store[path.as_uri()] = schema
    failures = []
    for case in pathlib.Path(sys.argv[2]).read_text().splitlines():
        name, output = case.split("\t")
        if name not in schemas:
            failures.append(f"{output}: no schema {name}.schema.json")
            continue
        path, schema = schemas[name]
        resolver = jsonschema.RefResolver(base_uri=path.as_uri(), referrer=schema, store=store)
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        lines = pathlib.Path(output).read_text().splitlines()
        if not lines:
            failures.append(f"{output} ({name}): no JSON output")
        for number, line in enumerate(lines, 1):
            try:
                value = json.loads(line)
            except ValueError as error:
                failures.append(f"{output}:{number} ({name}): not JSON: {error}")
                continue
            for error in validator.iter_errors(value):
                where = "/".join(str(p) for p in error.absolute_path)
                failures.append(f"{output}:{number} ({name}) at /{where}: {error.message}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

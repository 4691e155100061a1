#!/usr/bin/python3
"""The package import's baseline: a plain script that does the same work as
the batch task's import of a package without files.

    package_import_baseline.py MANIFEST STORE SITE

ElementTree parses the manifest; then the same rows go into the store, with
the same statements, in one SQLite transaction: one plm_objects row per
Reference, Instance and Representation, the instance and reference links
with their positions, one mappings row per UniqueID with an External
identifier. The connection has the store's settings (WAL is the file's,
foreign keys on, synchronous NORMAL)."""
import os
import sqlite3
import sys
import xml.etree.ElementTree as ET

OBJECTS = ("Reference", "Instance", "Representation")


def new_id():
    return os.urandom(16).hex().upper()


def read(root):
    objects, mappings, by_id = [], [], {}

    def walk(element, enclosing):
        for child in element:
            here = enclosing
            if child.tag in OBJECTS:
                get = child.get
                name = get("name", "")
                kind = (get("type") or "Product") if child.tag == "Reference" else child.tag
                obj = {"pid": new_id(), "type": kind, "name": name, "title": get("title") or name,
                       "description": get("description", ""), "id": get("id", ""),
                       "tag": child.tag, "parent": enclosing, "ref": get("ref", "")}
                by_id.setdefault(obj["id"], obj)
                objects.append(obj)
                here = obj
            elif child.tag == "UniqueID" and enclosing is not None and child.get("External"):
                mappings.append((child.get("External"), enclosing["pid"]))
            walk(child, here)

    walk(root, None)
    return objects, mappings, by_id


def links_of(objects, by_id):
    links, positions = [], {}

    def link(parent, child, kind):
        positions[parent] = positions.get(parent, 0) + 1
        links.append((parent, child, kind, positions[parent]))

    for obj in objects:
        if obj["tag"] == "Instance":
            link(obj["parent"]["pid"], obj["pid"], "instance")
            link(obj["pid"], by_id[obj["ref"]]["pid"], "reference")
        elif obj["tag"] == "Representation" and obj["parent"] is not None:
            link(obj["parent"]["pid"], obj["pid"], "reference")
    return links


def main():
    manifest, store, site = sys.argv[1], sys.argv[2], sys.argv[3]
    path = os.path.realpath(manifest)
    objects, mappings, by_id = read(ET.parse(path).getroot())
    links = links_of(objects, by_id)
    db = sqlite3.connect(store, isolation_level=None)
    db.execute("PRAGMA foreign_keys=ON")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("BEGIN IMMEDIATE")
    db.executemany(
        "INSERT INTO plm_objects (physical_id, type, name, title, description, origin, site_id,"
        " package_path, package_element_id) VALUES (?, ?, ?, ?, ?, 'package', ?, ?, ?)",
        ((o["pid"], o["type"], o["name"], o["title"], o["description"], site, path, o["id"])
         for o in objects))
    db.executemany(
        "INSERT INTO plm_links (parent_id, child_id, kind, position) VALUES (?, ?, ?, ?)", links)
    db.executemany(
        "INSERT INTO mappings (component_type, external_id, physical_id, complete, site_id,"
        " package_path) VALUES ('KVDXXML', ?, ?, 1, ?, ?)"
        " ON CONFLICT (component_type, external_id) DO UPDATE SET physical_id = excluded.physical_id,"
        " complete = excluded.complete, site_id = excluded.site_id,"
        " package_path = excluded.package_path,"
        " created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
        ((external, pid, site, path) for external, pid in mappings))
    db.execute("COMMIT")
    db.close()


main()

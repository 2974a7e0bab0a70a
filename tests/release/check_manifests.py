#!/usr/bin/env python3
"""Checks the scoop and winget manifests of a release against the schemas
those projects publish, and against the zip they name.

    check_manifests.py DIST VERSION SCHEMAS

Prints "scoop and winget manifests of VERSION: valid", or each fault.
"""

import hashlib
import json
import os
import sys
import zipfile

import jsonschema
import yaml

dist, version, schemas = sys.argv[1:4]
faults = []


def validate(document, schema_file, what):
    with open(os.path.join(schemas, schema_file)) as f:
        schema = json.load(f)
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    for error in sorted(validator.iter_errors(document), key=str):
        faults.append(f"{what}: {'/'.join(map(str, error.absolute_path))}: {error.message}")


zip_name = f"velarion-container-{version}-windows-x86_64.zip"
with open(os.path.join(dist, zip_name), "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
members = zipfile.ZipFile(os.path.join(dist, zip_name)).namelist()

with open(os.path.join(dist, "velarion-container.json")) as f:
    scoop = json.load(f)
validate(scoop, "scoop-manifest.schema.json", "scoop")
x64 = scoop["architecture"]["64bit"]
if scoop["version"] != version or not x64["url"].endswith("/" + zip_name) or x64["hash"] != digest:
    faults.append("scoop: the version, URL or hash is not the zip's")
if f"{x64['extract_dir']}/{scoop['bin']}" not in members:
    faults.append(f"scoop: {x64['extract_dir']}/{scoop['bin']} is not in the zip")

identifier = "Velarion.VelarionContainer"
kinds = {"version": "", "installer": ".installer", "defaultLocale": ".locale.en-US"}
for kind, suffix in kinds.items():
    with open(os.path.join(dist, "winget", f"{identifier}{suffix}.yaml")) as f:
        manifest = yaml.safe_load(f)
    validate(manifest, f"winget-manifest.{kind}.1.10.0.schema.json", f"winget {kind}")
    if manifest["PackageVersion"] != version or manifest["ManifestType"] != kind:
        faults.append(f"winget {kind}: the version or the manifest type is wrong")
    if kind == "installer":
        (installer,) = manifest["Installers"]
        if not installer["InstallerUrl"].endswith("/" + zip_name):
            faults.append("winget installer: the URL is not the zip's")
        if installer["InstallerSha256"] != digest.upper():
            faults.append("winget installer: the digest is not the zip's")
        for nested in manifest["NestedInstallerFiles"]:
            if nested["RelativeFilePath"].replace("\\", "/") not in members:
                faults.append(f"winget installer: {nested['RelativeFilePath']} is not in the zip")

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"scoop and winget manifests of {version}: valid")

#!/usr/bin/env python3
"""The files of a release that scripts/release writes with Python.

    release_files.py zip ROOT NAME OUT.zip
    release_files.py manifests DIST VERSION BASE_URL HOMEPAGE NAME

The first form packs the folder ROOT/NAME into OUT.zip, the same bytes for
the same files: members sorted, each with its permission bits and the time
SOURCE_DATE_EPOCH, no owners, no extra fields.

The second form writes the scoop manifest (DIST/velarion-container.json)
and the winget manifest set (DIST/winget/) for DIST/NAME.zip, to be
published at BASE_URL/NAME.zip.
"""

import hashlib
import json
import os
import sys
import time
import zipfile

PACKAGE = "velarion-container"
WINGET_ID = "Velarion.VelarionContainer"
WINGET_MANIFEST_VERSION = "1.10.0"
SUMMARY = "Shows and clears what holds TCP ports and Docker containers"
DESCRIPTION = (
    "Lists the listening TCP ports with the processes that own them, finds and ends the "
    "holder of one port, and lists Docker and Podman containers with their logs and a "
    "restart: from a coloured command line, a local web dashboard (the Web HUD on "
    "127.0.0.1:6060), Prometheus metrics and an MCP server over standard input and output."
)


def epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def pack_zip(root, name, out):
    stamp = time.gmtime(max(epoch(), 315532800))[:6]  # zip's times start in 1980
    entries = []
    for folder, dirs, files in os.walk(os.path.join(root, name)):
        dirs.sort()
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        entries.append((relative + "/", folder))
        entries.extend((f"{relative}/{f}", os.path.join(folder, f)) for f in files)
    entries.sort()
    with zipfile.ZipFile(out, "w") as archive:
        for member, path in entries:
            info = zipfile.ZipInfo(member, date_time=stamp)
            info.create_system = 3  # permission bits as on Unix
            mode = os.stat(path).st_mode
            info.external_attr = (mode & 0xFFFF) << 16
            if member.endswith("/"):
                info.external_attr |= 0x10  # MS-DOS directory
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as data:
                    archive.writestr(info, data.read(), compresslevel=9)


def sha256_of(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def yaml_text(schema, fields):
    """A winget manifest: YAML whose scalars are JSON strings (valid YAML)."""
    lines = [
        f"# Written by scripts/release of {PACKAGE}.",
        f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{schema}."
        f"{WINGET_MANIFEST_VERSION}.schema.json",
        "",
    ]

    def emit(value, indent, key=None):
        pad = " " * indent
        if isinstance(value, dict):
            for k, v in value.items():
                emit(v, indent, k)
        elif isinstance(value, list):
            lines.append(f"{pad}{key}:")
            for item in value:
                if isinstance(item, dict):
                    start = len(lines)
                    emit(item, indent + 2)
                    lines[start] = f"{pad}- " + lines[start].lstrip()
                else:
                    lines.append(f"{pad}- {json.dumps(item, ensure_ascii=False)}")
        else:
            lines.append(f"{pad}{key}: {json.dumps(value, ensure_ascii=False)}")

    emit(fields, 0)
    return "\n".join(lines) + "\n"


def manifests(dist, version, base_url, homepage, name):
    digest = sha256_of(os.path.join(dist, name + ".zip"))
    url = f"{base_url}/{name}.zip"
    exe = PACKAGE + ".exe"
    # scoop: the next versions follow the same pattern of names.
    pattern = url.replace(version, "$version")
    scoop = {
        "version": version,
        "description": SUMMARY,
        "homepage": homepage,
        "license": "Apache-2.0",
        "notes": [
            "PowerShell completion: add this line to your $PROFILE:",
            f'. "$dir\\{PACKAGE}-completion.ps1"',
        ],
        "architecture": {"64bit": {"url": url, "hash": digest, "extract_dir": name}},
        "bin": exe,
        "checkver": {"github": homepage},
        "autoupdate": {
            "architecture": {
                "64bit": {"url": pattern, "extract_dir": name.replace(version, "$version")}
            }
        },
    }
    with open(os.path.join(dist, PACKAGE + ".json"), "w") as out:
        out.write(json.dumps(scoop, indent=4, ensure_ascii=False) + "\n")

    common = {"PackageIdentifier": WINGET_ID, "PackageVersion": version}
    release_date = time.strftime("%Y-%m-%d", time.gmtime(epoch()))
    files = {
        f"{WINGET_ID}.yaml": yaml_text(
            "version",
            {**common, "DefaultLocale": "en-US", "ManifestType": "version",
             "ManifestVersion": WINGET_MANIFEST_VERSION},
        ),
        f"{WINGET_ID}.installer.yaml": yaml_text(
            "installer",
            {
                **common,
                "InstallerType": "zip",
                "NestedInstallerType": "portable",
                "NestedInstallerFiles": [
                    {"RelativeFilePath": f"{name}\\{exe}", "PortableCommandAlias": PACKAGE}
                ],
                "Commands": [PACKAGE],
                "ReleaseDate": release_date,
                "Installers": [
                    {"Architecture": "x64", "InstallerUrl": url, "InstallerSha256": digest.upper()}
                ],
                "ManifestType": "installer",
                "ManifestVersion": WINGET_MANIFEST_VERSION,
            },
        ),
        f"{WINGET_ID}.locale.en-US.yaml": yaml_text(
            "defaultLocale",
            {
                **common,
                "PackageLocale": "en-US",
                "Publisher": "Velarion",
                "PackageName": "Velarion Container & Process Studio",
                "PackageUrl": homepage,
                "License": "Apache-2.0",
                "ShortDescription": SUMMARY,
                "Description": DESCRIPTION,
                "Moniker": PACKAGE,
                "Tags": ["docker", "ports", "process", "mcp", "containers"],
                "ManifestType": "defaultLocale",
                "ManifestVersion": WINGET_MANIFEST_VERSION,
            },
        ),
    }
    os.makedirs(os.path.join(dist, "winget"), exist_ok=True)
    for file_name, text in files.items():
        with open(os.path.join(dist, "winget", file_name), "w") as out:
            out.write(text)


def main(argv):
    if len(argv) == 4 and argv[0] == "zip":
        pack_zip(*argv[1:])
    elif len(argv) == 6 and argv[0] == "manifests":
        manifests(*argv[1:])
    else:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])

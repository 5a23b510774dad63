"""The licence, Apache-2.0, where a user or a tool looks for it: the files at
the top of the checkout, the README, the Python and npm package metadata,
the CMake package, and the Debian copyright file's machine-readable format.
The Debian package, the installed tree, the Windows zip and the FMUs are
checked with their own contents."""

import json
import pathlib
import re
import subprocess

import pytest

from conftest import setting

SOURCE = pathlib.Path(setting("UGV_SOURCE_DIR"))
DEBIAN_APACHE = pathlib.Path("/usr/share/common-licenses/Apache-2.0")


def test_licence_text_is_the_canonical_apache_2_0():
    text = (SOURCE / "LICENSE").read_text(encoding="utf-8")
    if DEBIAN_APACHE.is_file():
        assert text == DEBIAN_APACHE.read_text(encoding="utf-8")
    assert "Apache License" in text and "Version 2.0, January 2004" in text
    assert text.rstrip().endswith("limitations under the License.")
    notice = (SOURCE / "NOTICE").read_text(encoding="utf-8")
    assert "Apache License, Version 2.0" in notice
    assert all(name in notice for name in ("World Magnetic Model", "public domain", "three.js", "uPlot", "CLI11", "nlohmann/json"))


def test_readme_python_npm_and_cmake_metadata_name_the_licence():
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    assert "## Licence" in readme and "Apache License, Version 2.0" in readme
    pyproject = (SOURCE / "python/pyproject.toml").read_text(encoding="utf-8")
    assert re.search(r'^license = \{text = "Apache-2.0"\}$', pyproject, flags=re.M)
    manifests = [path for path in SOURCE.glob("tools/**/package.json") if "node_modules" not in path.parts]
    assert len(manifests) >= 3
    assert {str(path.relative_to(SOURCE)): json.loads(path.read_text())["license"] for path in manifests} \
        == {str(path.relative_to(SOURCE)): "Apache-2.0" for path in manifests}
    config = (SOURCE / "packaging/ugv_plantConfig.cmake.in").read_text(encoding="utf-8")
    assert 'set(ugv_plant_LICENSE "@UGV_LICENSE@")' in config
    assert "set(UGV_LICENSE Apache-2.0)" in (SOURCE / "packaging/CMakeLists.txt").read_text(encoding="utf-8")


def debian_copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, as field dictionaries."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                assert name, f"continuation line before any field: {line!r}"
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                assert _ and re.fullmatch(r"[A-Za-z-]+", name), f"not a field: {line!r}"
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def test_debian_copyright_is_machine_readable_and_complete():
    paragraphs = debian_copyright_paragraphs((SOURCE / "packaging/debian/copyright").read_text(encoding="utf-8"))
    header, rest = paragraphs[0], paragraphs[1:]
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == "ugv-plant"
    files = [p for p in rest if "Files" in p]
    licences = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
    assert files[0]["Files"] == "*" and files[0]["License"] == "Apache-2.0"
    used = {p["License"].split("\n")[0] for p in files}
    assert used == {"Apache-2.0", "public-domain", "MIT", "BSD-3-clause"}
    for paragraph in files:
        assert paragraph.get("Copyright"), paragraph
        name = paragraph["License"].split("\n")[0]
        # Each licence's text: in the Files paragraph itself or a stand-alone one.
        assert "\n" in paragraph["License"] or name in licences, name
    assert "/usr/share/common-licenses/Apache-2.0" in licences["Apache-2.0"]
    wmm = next(p for p in files if "data/WMM2015.COF" in p["Files"])
    assert "public domain" in wmm["License"]

"""The README and the pages of docs/ link to files and headings that exist
(pages move and are added by many hands; a dead link is easy to miss)."""

import re

import pytest

from conftest import setting
import pathlib

SOURCE = pathlib.Path(setting("UGV_SOURCE_DIR"))
PAGES = [SOURCE / "README.md", SOURCE / "CHANGELOG.md", *sorted((SOURCE / "docs").glob("*.md"))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page):
    """GitHub's heading anchors: lower case, punctuation dropped, spaces to hyphens."""
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
    slugs = set()
    for heading in re.findall(r"^#+\s+(.*)$", text, flags=re.M):
        slugs.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return slugs


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(SOURCE)))
def test_relative_links_resolve(page):
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
    dead = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # http:, https:, mailto:
        path, _, fragment = target.partition("#")
        resolved = (page.parent / path).resolve() if path else page
        if not resolved.exists():
            dead.append(target)
        elif fragment and resolved.suffix == ".md" and fragment not in anchors(resolved):
            dead.append(target)
    assert dead == []


def test_what_the_documented_commands_write_in_the_checkout_is_ignored_by_git(tmp_path):
    import shutil
    import subprocess
    if shutil.which("git") is None or not (SOURCE / ".git").exists():
        pytest.skip("not a git checkout")
    # scripts/run.sh, docs/campaigns.md, the package presets, the build presets.
    outputs = ["runs/square/display.csv", "campaigns/globe/results.csv", "dist/ugv-plant_1.0.0_amd64.deb",
               "build/CMakeCache.txt", "build-windows/CMakeCache.txt"]
    result = subprocess.run(["git", "-C", str(SOURCE), "check-ignore", "--no-index", *outputs],
                            capture_output=True, text=True)
    assert sorted(result.stdout.split()) == sorted(outputs)

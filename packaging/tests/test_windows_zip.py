"""The Windows zip from the cross build: its name, its contents, the export
and import tables of the DLL inside it, and (with Wine) the zip's record
player and DLL against the Linux build's records."""

import os
import zipfile

import pytest

from conftest import run, setting

pytestmark = pytest.mark.skipif(not os.environ.get("UGV_WINDOWS_CROSS_DIR"),
                                reason="no Windows cross build (MinGW-w64 not found)")

ZIP_FILES = [
    "README.md",
    "CHANGELOG.md",
    "data/README.md",
    "docs/host-guide.md",
    "docs/windows.md",
    "include/ugv_plant.h",
    "bin/ugv_plant.dll",
    "bin/ugv_record_player.exe",
    "lib/libugv_plant.dll.a",
    "lib/cmake/ugv_plant/ugv_plantConfig.cmake",
]


@pytest.fixture(scope="module")
def archive(tmp_path_factory, version):
    folder = tmp_path_factory.mktemp("zip")
    cross = setting("UGV_WINDOWS_CROSS_DIR")
    run([setting("UGV_CPACK"), "--config", f"{cross}/CPackConfig.cmake", "-B", folder])
    path = folder / f"ugv-plant-{version}-win64.zip"
    assert path.is_file(), sorted(p.name for p in folder.iterdir())
    return path


def test_contents_under_one_top_folder(archive, version):
    top = f"ugv-plant-{version}-win64/"
    with zipfile.ZipFile(archive) as zipped:
        names = [name for name in zipped.namelist() if not name.endswith("/")]
    assert all(name.startswith(top) for name in names)
    inside = {name[len(top):] for name in names}
    assert [name for name in ZIP_FILES if name not in inside] == []
    # Nothing of the Linux build, nothing of the tests or the libm audit.
    assert not [name for name in inside if name.endswith((".so", ".py", ".toml"))
                or "libm_call" in name]


@pytest.mark.parametrize("table", ["exports", "imports"])
def test_dll_tables(archive, tmp_path, version, table):
    with zipfile.ZipFile(archive) as zipped:
        dll = zipped.extract(f"ugv-plant-{version}-win64/bin/ugv_plant.dll", tmp_path)
    run(["/usr/bin/python3", setting("UGV_CHECK_PE_TABLES"), setting("UGV_MINGW_OBJDUMP"), table, dll])


@pytest.mark.skipif(not os.environ.get("UGV_WINE"), reason="Wine not installed")
def test_zipped_player_and_dll_give_the_linux_records(archive, tmp_path, version):
    top = f"ugv-plant-{version}-win64/bin/"
    with zipfile.ZipFile(archive) as zipped:
        dll = zipped.extract(top + "ugv_plant.dll", tmp_path)
        player = zipped.extract(top + "ugv_record_player.exe", tmp_path)
    run([setting("UGV_COMPARE_UNDER_WINE"), setting("UGV_WINE"), setting("UGV_RECORD_PLAYER"),
         setting("UGV_PLANT_LIBRARY_BUILT"), player, dll, setting("UGV_RECORD_COMPARE"), "skid-turn",
         tmp_path / "compare"])

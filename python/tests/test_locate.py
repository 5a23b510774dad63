"""Which library Model() loads without a path, and the package version."""

import re

import pytest

import ugv_plant
from conftest import REPOSITORY


def test_version_is_the_release_of_the_checkout():
    text = (REPOSITORY / "CMakeLists.txt").read_text()
    assert ugv_plant.__version__ == re.search(r"project\(ugv-plant VERSION (\S+)", text).group(1)


def test_environment_variable_names_the_library(monkeypatch, library_path, tmp_path):
    monkeypatch.setenv("UGV_PLANT_LIBRARY", str(library_path))
    assert ugv_plant.find_library() == library_path
    with ugv_plant.Model() as model:
        assert model.library_path == str(library_path)
    # A wrong setting is an error, never a silent fall-back to another library.
    monkeypatch.setenv("UGV_PLANT_LIBRARY", str(tmp_path / "missing.so"))
    with pytest.raises(FileNotFoundError, match="UGV_PLANT_LIBRARY"):
        ugv_plant.Model()

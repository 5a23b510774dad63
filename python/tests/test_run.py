"""Model.run: the compiled helper against the ctypes loop, per-step inputs."""

import os
import pathlib
import shutil

import numpy as np
import pytest

import ugv_plant
from ugv_plant.run_helper import HELPER_FILE_NAME

STEPS = 600


def per_step_segments():
    """(commands, terrain, data) per segment, each fixed, per step or None
    (kept): a controller computed ahead of time in numpy, with a raised and
    rolling terrain and a switch to four separate drive commands."""
    k = np.arange(STEPS)
    steering = 0.3 * np.sin(k / 90.0)
    commands = np.zeros((STEPS, 7))
    commands[:, 0] = 0.5 + steering
    commands[:, 1] = 0.5 - steering
    commands[:, 5] = 0.2
    commands[:, 6] = 0.7
    terrain = -0.02 + 0.01 * np.sin(k / 40.0)
    data = np.zeros((STEPS, 3))
    data[:, 0] = 1.0
    data[STEPS // 2:, 2] = 1.0
    return [
        ([0.4, 0.4], 0.0, [1.0]),                       # fixed inputs
        (commands, terrain, data),                     # everything per step
        (commands[::-1].copy(), None, [1.0, 0.0, 1.0]),  # per-step commands, terrain kept
    ]


def by_hand(model, commands, terrain, data):
    """The reference: one step at a time through the single-step methods."""
    chunks = []
    for k in range(STEPS):
        model.set_inputs(
            commands=None if commands is None else (commands[k] if np.ndim(commands) == 2 else commands),
            terrain=None if terrain is None else (terrain[k] if np.ndim(terrain) == 1 else terrain),
            data=None if data is None else (data[k] if np.ndim(data) == 2 else data))
        model.step()
        chunks.append(b"".join(r.tobytes() for r in model.records()))
    return b"".join(chunks)


def interleaved(sensors, gps, display):
    return b"".join(s.tobytes() + g.tobytes() + d.tobytes() for s, g, d in zip(sensors, gps, display))


@pytest.mark.parametrize("run_helper", [None, False], ids=["helper", "ctypes"])
def test_per_step_inputs_equal_stepping_by_hand(library_path, run_helper):
    with ugv_plant.Model(library_path, run_helper=run_helper) as model, \
            ugv_plant.Model(library_path, run_helper=False) as reference:
        assert (model.run_helper_path is None) == (run_helper is False)
        model.reset()
        reference.reset()
        for commands, terrain, data in per_step_segments():
            records = model.run(STEPS, commands=commands, terrain=terrain, data=data)
            assert interleaved(*records) == by_hand(reference, commands, terrain, data)


def test_helper_is_found_beside_the_library(library_path, tmp_path):
    built = os.environ.get("UGV_PLANT_RUN_HELPER")
    helper = pathlib.Path(built) if built else library_path.parent / HELPER_FILE_NAME
    with ugv_plant.Model(library_path) as model:
        assert model.run_helper_path is not None
        assert model.run_helper_path.resolve() == helper.resolve()

    # An installed layout: the model library and the helper in one folder.
    shutil.copy(library_path, tmp_path / library_path.name)
    shutil.copy(helper, tmp_path / HELPER_FILE_NAME)
    with ugv_plant.Model(tmp_path / library_path.name) as model:
        assert model.run_helper_path == tmp_path / HELPER_FILE_NAME
        model.reset()
        sensors, gps, display = model.run(50, commands=[0.3, 0.3], data=[1.0])
        assert display["time_s"][-1] == 0.05

    # A file that is not the helper is refused when named, never used.
    with pytest.raises(OSError):
        ugv_plant.Model(library_path, run_helper=library_path)


@pytest.mark.parametrize("inputs, message", [
    (dict(commands=np.zeros((STEPS - 1, 16))), "shape"),
    (dict(commands=np.zeros((STEPS, 17))), "at most 16"),
    (dict(commands=np.zeros((STEPS, 2, 2))), "shape"),
    (dict(data=np.zeros((STEPS, 33))), "at most 32"),
    (dict(terrain=np.zeros(STEPS + 1)), "terrain"),
    (dict(terrain=np.zeros((STEPS, 1))), "terrain"),
])
def test_wrong_per_step_shapes_are_refused_before_any_step(library_path, inputs, message):
    with ugv_plant.Model(library_path) as model:
        model.reset()
        with pytest.raises(ValueError, match=message):
            model.run(STEPS, **inputs)
        _, _, display = model.run(1)
        assert display["time_s"][0] == 0.001


def test_run_after_close_is_refused(library_path):
    model = ugv_plant.Model(library_path)
    assert model.run_helper_path is not None
    model.close()
    with pytest.raises(ValueError, match="closed"):
        model.run(10)

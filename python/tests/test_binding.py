"""The ctypes binding against a plain C host, and independent models in one process."""

import subprocess
import tempfile

import numpy as np
import pytest

import ugv_plant

POSITION = (2.5, -1.25, -0.03)
YAW = 0.7
ORIGIN = (47.397742, 8.545594, 488.0)


def padded(values, length):
    out = [0.0] * length
    out[:len(values)] = values
    return out


# (steps, terrain, commands, data): default commands, then the two sides
# driven (a turn), then four separate drive commands over a raised terrain.
SEGMENTS = [
    (150, 0.0, [0.6, 0.6], [0.0]),
    (900, 0.0, [0.5, 0.2], [1.0, 0.0, 0.0, 7.0]),
    (750, -0.02, [0.3, 0.9, 0.0, 0.0, 0.0, 0.4, 0.8], [1.0, 0.0, 1.0]),
]


def c_host_bytes(record_dump_host, library_path, tmp_path):
    lines = [" ".join(repr(float(v)) for v in (*POSITION, YAW)),
             " ".join(repr(float(v)) for v in ORIGIN), str(len(SEGMENTS))]
    for steps, terrain, commands, data in SEGMENTS:
        values = [terrain, *padded(commands, 16), *padded(data, 32)]
        lines.append(f"{steps} " + " ".join(repr(float(v)) for v in values))
    output = tmp_path / "records.bin"
    subprocess.run([str(record_dump_host), str(library_path), str(output)],
                   input="\n".join(lines) + "\n", text=True, check=True, timeout=120)
    return output.read_bytes()


def interleave(sensors, gps, display):
    """Per step: sensor, GPS and display bytes back to back, as the C host writes them."""
    return b"".join(s.tobytes() + g.tobytes() + d.tobytes()
                    for s, g, d in zip(sensors, gps, display))


@pytest.mark.parametrize("run_helper", [None, False], ids=["helper", "ctypes"])
def test_records_equal_c_host_byte_for_byte(library_path, record_dump_host, tmp_path, run_helper):
    expected = c_host_bytes(record_dump_host, library_path, tmp_path)
    record_size = sum(d.itemsize for d in (ugv_plant.SENSOR_DTYPE, ugv_plant.GPS_DTYPE,
                                           ugv_plant.DISPLAY_DTYPE))
    total_steps = sum(s[0] for s in SEGMENTS)
    assert len(expected) == total_steps * record_size

    with ugv_plant.Model(library_path, run_helper=run_helper) as model:
        assert (model.run_helper_path is None) == (run_helper is False)
        model.set_initial_state(position=POSITION, yaw=YAW)
        model.set_origin(*ORIGIN)
        assert np.array_equal(model.initial_inputs(), np.zeros(16))
        model.reset()
        chunks = []
        # The first segment through the single-step methods, the others through run().
        steps, terrain, commands, data = SEGMENTS[0]
        for _ in range(steps):
            model.set_inputs(commands=commands, terrain=terrain, data=data)
            model.step()
            chunks.append(b"".join(r.tobytes() for r in model.records()))
        for steps, terrain, commands, data in SEGMENTS[1:]:
            chunks.append(interleave(*model.run(steps, commands, terrain, data)))
        actual = b"".join(chunks)

    assert len(actual) == len(expected)
    differences = np.flatnonzero(np.frombuffer(actual, np.uint8) != np.frombuffer(expected, np.uint8))
    assert differences.size == 0, (
        f"{differences.size} bytes differ, the first in step {differences[0] // record_size + 1}, "
        f"byte {differences[0] % record_size} of the step's records")


def test_decoded_fields(library_path):
    """Decoding reads the right bytes: the time base is exact after every step."""
    with ugv_plant.Model(library_path) as model:
        model.reset()
        sensors, gps, display = model.run(250, commands=[0.4, 0.4], data=[1.0])
    steps = np.arange(1, 251)
    assert np.array_equal(display["time_s"], steps * 0.001)
    assert np.array_equal(sensors["timestamp_us"], steps * 1000)
    assert np.array_equal(gps["timestamp_us"], sensors["timestamp_us"])
    assert sensors.dtype == ugv_plant.SENSOR_DTYPE and gps.dtype == ugv_plant.GPS_DTYPE
    assert display.shape == (250,) and display["channel_rpm"].shape == (250, 8)
    assert np.all(display["reserved"] == 0)


def test_models_in_one_process_are_independent(library_path):
    inputs = dict(commands=[0.5, -0.5], data=[1.0])
    with ugv_plant.Model(library_path) as driven, ugv_plant.Model(library_path) as idle:
        driven.reset()
        idle.reset()
        driven.run(400, **inputs)
        # The idle model has not stepped: its records are still all zero.
        assert all(r.tobytes() == bytes(r.dtype.itemsize) for r in idle.records())
        idle_records = idle.run(300, commands=[0.2, 0.2], data=[1.0])
        driven_records = driven.run(100, **inputs)
        assert driven.display()["time_s"] == 0.5
        assert idle.display()["time_s"] == 0.3

    # Each equals a model that ran alone.
    with ugv_plant.Model(library_path) as alone:
        alone.reset()
        assert all(np.array_equal(a, b) for a, b in
                   zip(alone.run(300, commands=[0.2, 0.2], data=[1.0]), idle_records))
        alone.reset()
        alone.run(400, **inputs)
        assert all(np.array_equal(a, b) for a, b in zip(alone.run(100, **inputs), driven_records))


def test_private_copy_is_removed(library_path, monkeypatch, tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    model = ugv_plant.Model(library_path)
    model.close()
    assert list(tmp_path.iterdir()) == []
    assert model.closed
    with pytest.raises(ValueError, match="closed"):
        model.step()
    model.close()  # closing twice is harmless


@pytest.mark.parametrize("method, values", [
    ("set_commands", [[0.0] * 17]),
    ("set_data", [[0.0] * 33]),
    ("set_initial_state", [(1.0, 2.0)]),
])
def test_wrong_input_lengths_are_refused(library_path, method, values):
    with ugv_plant.Model(library_path) as model:
        with pytest.raises(ValueError, match="at most|expected"):
            getattr(model, method)(*values)



NAN, INF = float("nan"), float("inf")
ROWS = np.zeros((5, 2))
ROWS[3, 1] = INF


@pytest.mark.parametrize("call", [
    lambda m: m.set_commands([NAN, 0.3]),
    lambda m: m.set_data([1.0, 0.0, -INF]),
    lambda m: m.set_terrain(NAN),
    lambda m: m.set_inputs(commands=[0.1, 0.1], terrain=INF),  # the commands are not written either
    lambda m: m.set_initial_state(position=(0.0, NAN, 0.0)),
    lambda m: m.set_initial_state(yaw=INF),
    lambda m: m.set_origin(NAN, 8.5, 488.0),
    lambda m: m.run(5, commands=[NAN] * 2),
    lambda m: m.run(5, commands=ROWS),
    lambda m: m.run(5, terrain=[0.0, 0.0, NAN, 0.0, 0.0]),
    lambda m: m.run(5, data=[1.0, NAN]),
], ids=["commands", "data", "terrain", "set_inputs", "position", "yaw", "origin",
        "run commands", "run per-step commands", "run per-step terrain", "run data"])
def test_non_finite_inputs_are_refused_and_change_nothing(library_path, call):
    """One NaN would leave the state NaN until the next reset (and the GPS
    record reporting a fix at 0, 0): it is refused before it reaches the model."""
    def drive(model, bad_call):
        model.set_initial_state(position=POSITION, yaw=YAW)
        model.set_origin(*ORIGIN)
        model.reset()
        model.run(20, commands=[0.4, 0.3], data=[1.0])
        if bad_call is not None:
            with pytest.raises(ValueError, match="not a finite number"):
                bad_call(model)
        model.reset()  # a refused setting would take effect here
        return interleave(*model.run(200))

    with ugv_plant.Model(library_path) as refused, ugv_plant.Model(library_path) as plain:
        assert drive(refused, call) == drive(plain, None)


def test_step_count_must_be_an_integer(library_path):
    with ugv_plant.Model(library_path) as model:
        model.reset()
        with pytest.raises(TypeError, match="steps must be an integer, got 2.5"):
            model.run(2.5)
        assert model.run(np.int64(2))[2]["time_s"][-1] == 0.002


def test_a_file_that_is_not_a_library_is_named_as_given(tmp_path):
    path = tmp_path / "notes.so"
    path.write_text("not a library\n")
    with pytest.raises(OSError) as raised:
        ugv_plant.Model(path)
    message = str(raised.value)
    assert str(path) in message and "ugv_plant-" not in message, message

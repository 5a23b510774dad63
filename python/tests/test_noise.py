"""The noise settings of Model (seeds and level, through the tools' library):
the same seed gives the same records, another seed other noise with the same
statistics, no setting (or run seed 0) the host library's records, and bad
settings are refused before anything changes."""

import math

import numpy as np
import pytest

import ugv_plant
from conftest import REPOSITORY

STEPS = 60000  # a minute at rest: 300 GPS fixes, 15000 accelerometer samples


def at_rest(model, steps=STEPS):
    model.reset()
    return model.run(steps, commands=[0.0, 0.0], terrain=0.0, data=[1.0])


def record_bytes(records):
    return [r.tobytes() for r in records]


def mean_vertical_gps_error(gps, display):
    """Against the true altitude (the default origin is 50 m up), over the fixes."""
    fixes = slice(199, None, 200)
    return float(np.mean(np.abs(gps["altitude_mm"][fixes] * 1e-3 - (50.0 - display["position_down_m"][fixes]))))


def test_the_tools_library_is_the_default_of_the_checkout(monkeypatch):
    built = REPOSITORY / "build/lib/libugv_plant_tools.so.1"
    if not built.is_file():
        pytest.skip(f"no release build in the checkout ({built})")
    monkeypatch.delenv("UGV_PLANT_LIBRARY", raising=False)
    assert ugv_plant.find_library() == built.resolve()


def test_seeds_change_the_noise_not_its_statistics_nor_the_truth(tools_library_path, library_path):
    with ugv_plant.Model(library_path) as host:
        compiled_in = at_rest(host)
    runs = {}
    for seed in (0, 7, 7, 8):
        with ugv_plant.Model(tools_library_path, noise_seed=seed) as model:
            runs.setdefault(seed, []).append(at_rest(model))
    # The same seed twice, and seed 0 as the host library's compiled-in noise.
    assert record_bytes(runs[7][0]) == record_bytes(runs[7][1])
    assert record_bytes(runs[0][0]) == record_bytes(compiled_in)
    seven, eight = runs[7][0], runs[8][0]
    assert seven[0].tobytes() != eight[0].tobytes() and seven[1].tobytes() != eight[1].tobytes()
    assert seven[2].tobytes() == eight[2].tobytes() == compiled_in[2].tobytes()  # the vehicle is the same
    # GPS down noise of +-0.232 m: a mean error near 0.116 m; accelerometer x
    # noise of +-0.26 m/s^2: a deviation near 0.150 m/s^2.
    errors = [mean_vertical_gps_error(run[1], run[2]) for run in (compiled_in, seven, eight)]
    assert len(set(errors)) == 3
    for error, (sensors, _, _) in zip(errors, (compiled_in, seven, eight)):
        assert error == pytest.approx(0.116, rel=0.12)
        assert float(np.std(sensors["accel_x"])) == pytest.approx(0.150, rel=0.05)


def test_settings_read_back_and_the_shared_derivation(tools_library_path):
    with ugv_plant.Model(tools_library_path) as model:
        compiled_in = model.noise_seeds()
        assert compiled_in[0] == 564565.0 and compiled_in[-1] == 33433.0
        assert model.noise_level() == model.default_noise_level() == 0.4
        assert list(model.derive_noise_seeds(0)) == list(compiled_in)
        # The derivation of every front end (ugv-run, the FMUs, C hosts).
        assert list(model.derive_noise_seeds(1)[:3]) == [1294668924.0, 1631396600.0, 1568727337.0]
        assert model.derive_noise_seeds(2 ** 64 - 1)[0] == 785052171.0
        model.set_noise(seed=1, level=0.75)
        assert list(model.noise_seeds()) == list(model.derive_noise_seeds(1))
        assert model.noise_level() == 0.75
        # One group by name: the others keep their seeds.
        model.set_noise(seeds={"gps_position": [11, 12, 13]})
        expected = model.derive_noise_seeds(1)
        expected[14:17] = [11, 12, 13]
        assert list(model.noise_seeds()) == list(expected)
        model.set_noise(seeds=range(100, 120))
        assert list(model.noise_seeds()) == list(range(100, 120))


def test_the_gps_seeds_alone_leave_the_other_sensors_alone(tools_library_path):
    with ugv_plant.Model(tools_library_path) as plain, ugv_plant.Model(tools_library_path) as model:
        model.set_noise(seeds={"gps_position": [1, 2, 3]})
        before, after = at_rest(plain, 2000), at_rest(model, 2000)
    assert before[0].tobytes() == after[0].tobytes()
    assert before[1].tobytes() != after[1].tobytes()


def test_the_level_scales_every_noise_amplitude(tools_library_path):
    deviations = {}
    for level in (0.4, 2.0):
        with ugv_plant.Model(tools_library_path, noise_seed=5, noise_level=level) as model:
            deviations[level] = float(np.std(at_rest(model, 20000)[0]["accel_x"]))
    # The accelerometer's factor is 0.8 level + 0.2.
    assert deviations[2.0] / deviations[0.4] == pytest.approx((0.8 * 2.0 + 0.2) / (0.8 * 0.4 + 0.2), rel=1e-3)


@pytest.mark.parametrize("settings, message", [
    ({"seed": -1}, "noise seed: -1 is outside 0 to 18446744073709551615"),
    ({"seed": 2 ** 64}, "is outside 0 to"),
    ({"seed": 1.5}, "expected an integer"),
    ({"seed": True}, "expected an integer"),
    ({"seed": "7"}, "expected an integer"),
    ({"seed": 1, "seeds": [1] * 20}, "either seed"),
    ({"seeds": [1] * 19}, "20 channel seeds expected, got 19"),
    ({"seeds": [1] * 19 + [2 ** 32]}, r"noise seeds\[19\]: 4294967296 is outside 0 to 4294967295"),
    ({"seeds": [1] * 19 + [math.nan]}, "expected an integer"),
    ({"seeds": {"gps": [1, 2, 3]}}, "unknown group 'gps'"),
    ({"seeds": {"baro": [1, 2]}}, "baro has 1 channel, got 2 seeds"),
    ({"seed": 3, "level": 10.5}, "noise level: 10.5 is outside 0.0 to 10.0"),
    ({"level": -0.1}, "outside 0.0 to 10.0"),
    ({"level": math.inf}, "not a finite number"),
    ({"level": "loud"}, "expected a number"),
])
def test_bad_settings_are_refused_and_change_nothing(tools_library_path, settings, message):
    with ugv_plant.Model(tools_library_path) as model:
        seeds, level = model.noise_seeds(), model.noise_level()
        with pytest.raises(ValueError, match=message):
            model.set_noise(**settings)
        assert list(model.noise_seeds()) == list(seeds) and model.noise_level() == level


def test_the_host_library_has_no_noise_settings(library_path):
    with ugv_plant.Model(library_path) as model:
        model.reset()
        model.step()  # the thirteen entry points work
        with pytest.raises(OSError, match=f"{library_path} does not export UgvToolsDeriveNoiseSeeds: "
                                          "the noise settings need the tools' library"):
            model.set_noise(seed=1)
    with pytest.raises(OSError, match="does not export UgvToolsDeriveNoiseSeeds"):
        ugv_plant.Model(library_path, noise_level=0.5)

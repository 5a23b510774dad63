"""ctypes binding of the ugv-plant library.

The library keeps one vehicle model in static storage per loaded copy, and a
process loads a given file only once. So that several independent models can
live in one process, every `Model` loads a private copy of the library file
(a temporary file with its own path and inode); on POSIX systems the copy is
unlinked as soon as it is mapped, elsewhere it is removed when the model is
closed.
"""

import ctypes
import operator
import os
import shutil
import sys
import tempfile
import weakref

import numpy as np

from .locate import find_library
from .records import DISPLAY_DTYPE, GPS_DTYPE, SENSOR_DTYPE
from .run_helper import RunHelper, find_helper, load_helper

__all__ = ["Model", "PWM_INPUT_COUNT", "COPTER_DATA_COUNT", "INITIAL_INPUT_COUNT",
           "STEP_SIZE_S", "ENTRY_POINTS", "NOISE_ENTRY_POINTS", "NOISE_CHANNEL_GROUPS",
           "NOISE_CHANNEL_COUNT", "NOISE_LEVEL_RANGE"]

PWM_INPUT_COUNT = 16
COPTER_DATA_COUNT = 32
INITIAL_INPUT_COUNT = 16
STEP_SIZE_S = 0.001

_double_p = ctypes.POINTER(ctypes.c_double)

# Attribute name -> (exported symbol, argument types). DllCreatModel is exported
# only under its decorated name.
ENTRY_POINTS = {
    "_create": ("?DllCreatModel@@YAXXZ", ()),
    "_init_pos_ang_state": ("DllInitPosAngState", (_double_p, _double_p)),
    "_init_gps_pos": ("DllInitGpsPos", (_double_p,)),
    "_get_init_inputs": ("DllGetInitInputs", (_double_p,)),
    "_reinit": ("DllReInitModel", ()),
    "_input_pwms": ("DllInputPWMs", (_double_p,)),
    "_input_terrain": ("DllInputTerrain", (ctypes.c_double,)),
    "_in_copter_data": ("DllInCopterData", (_double_p,)),
    "_step": ("Dllstep", ()),
    "_output_sensors": ("DlloutputSensors", (ctypes.c_void_p,)),
    "_output_gps": ("DlloutputGPS", (ctypes.c_void_p,)),
    "_out_model_3d_info": ("DlloutModel3DInfo", (ctypes.c_void_p,)),
    "_destroy": ("DllDestroyModel", ()),
}

# The noise settings of the tools' library (ugv_plant_tools.h): attribute name
# -> (exported symbol, argument types, result type). A library without them
# (the host library) loads; only the noise settings then refuse.
NOISE_ENTRY_POINTS = {
    "_derive_noise_seeds": ("UgvToolsDeriveNoiseSeeds", (ctypes.c_uint64, _double_p), None),
    "_set_noise_seeds": ("UgvToolsSetNoiseSeeds", (_double_p,), None),
    "_get_noise_seeds": ("UgvToolsGetNoiseSeeds", (_double_p,), None),
    "_set_noise_level": ("UgvToolsSetNoiseLevel", (ctypes.c_double,), ctypes.c_int),
    "_get_noise_level": ("UgvToolsGetNoiseLevel", (), ctypes.c_double),
    "_default_noise_level": ("UgvToolsDefaultNoiseLevel", (), ctypes.c_double),
}

# The twenty noise channels in the order of every seeds array: (group, channels).
NOISE_CHANNEL_GROUPS = (("airspeed", 3), ("accel", 3), ("gyro", 3), ("mag", 3), ("baro", 1),
                        ("diff_pressure", 1), ("gps_position", 3), ("gps_velocity", 3))
NOISE_CHANNEL_COUNT = 20
NOISE_LEVEL_RANGE = (0.0, 10.0)
# Run seeds are unsigned 64-bit; a channel seed is folded modulo 2^32 by the
# model, so larger ones would only repeat smaller ones.
_RUN_SEED_LIMIT = 2 ** 64
_CHANNEL_SEED_LIMIT = 2 ** 32


def _closed(*_args):
    raise ValueError("the model is closed")


def _release(handle, copy_path):
    """Unloads a private copy and removes its file (runs once per model)."""
    if handle is not None:
        try:
            if sys.platform == "win32":
                import _ctypes
                _ctypes.FreeLibrary(handle)
            else:
                import _ctypes
                _ctypes.dlclose(handle)
        except OSError:
            pass
    if copy_path is not None:
        try:
            os.unlink(copy_path)
        except OSError:
            pass


def _raw_function(function):
    """The same entry point taking a plain address (for rows of numpy arrays)."""
    address = ctypes.cast(function, ctypes.c_void_p).value
    return ctypes.CFUNCTYPE(None, ctypes.c_void_p)(address)


def _require_finite(array, what):
    """Raises ValueError naming the first non-finite value. The library takes
    any double, but one NaN or infinity leaves its state non-finite until the
    next reset (and its GPS record then reports a fix at latitude 0,
    longitude 0), so the host refuses them."""
    finite = np.isfinite(array)
    if not finite.all():
        where = np.unravel_index(np.argmin(finite), array.shape)
        if array.ndim == 0:
            place = ""
        elif array.ndim == 1:
            place = f": element {where[0]}"
        else:
            place = f": row {where[0]}, element {where[1]}"
        raise ValueError(f"{what}{place} is {array[where]}, not a finite number")


def _integer_in(value, limit, what):
    """value as an int in 0 .. limit - 1; a float only when it is a whole number."""
    if isinstance(value, bool):
        raise ValueError(f"{what}: expected an integer, got {value!r}")
    if isinstance(value, (float, np.floating)):
        if not (np.isfinite(value) and float(value).is_integer()):
            raise ValueError(f"{what}: expected an integer, got {value!r}")
        value = int(value)
    try:
        value = operator.index(value)
    except TypeError:
        raise ValueError(f"{what}: expected an integer, got {value!r}") from None
    if not 0 <= value < limit:
        raise ValueError(f"{what}: {value} is outside 0 to {limit - 1}")
    return value


def _number(value, what):
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what}: expected a number, got {value!r}") from None
    if not np.isfinite(value):
        raise ValueError(f"{what} is {value}, not a finite number")
    return value


def _first_channel(group):
    first = 0
    for name, count in NOISE_CHANNEL_GROUPS:
        if name == group:
            return first
        first += count
    raise KeyError(group)


def _split_rows(values, steps, width, what):
    """(fixed values, per-step rows): a sequence of up to `width` values is
    written once; a 2-D array of `steps` rows of up to `width` values gives
    one row per step, padded with zeros, as a C-contiguous (steps, width)
    array."""
    if values is None:
        return None, None
    array = np.asarray(values, dtype=np.float64)
    _require_finite(array, what)
    if array.ndim <= 1:
        return array, None
    if array.ndim != 2 or array.shape[0] != steps:
        raise ValueError(f"{what}: per-step inputs need the shape ({steps}, up to {width}), "
                         f"got {array.shape}")
    if array.shape[1] > width:
        raise ValueError(f"{what}: at most {width} values per step, got {array.shape[1]}")
    if array.shape[1] == width:
        return None, np.ascontiguousarray(array)  # no copy when it already is
    rows = np.zeros((steps, width), dtype=np.float64)
    rows[:, :array.shape[1]] = array
    return None, rows


def _split_terrain(terrain, steps):
    """(fixed height, per-step heights): a number is written once, an array of
    shape (steps,) gives one height per step."""
    if terrain is None:
        return None, None
    array = np.asarray(terrain, dtype=np.float64)
    _require_finite(array, "terrain")
    if array.ndim == 0:
        return float(array), None
    if array.shape != (steps,):
        raise ValueError(f"terrain: one height or the shape ({steps},) expected, "
                         f"got {array.shape}")
    return None, np.ascontiguousarray(array)


def _fill(destination, values, length, what):
    """Copies up to `length` doubles into a ctypes array; missing elements are 0.0."""
    values = np.asarray(values, dtype=np.float64).ravel()
    if values.size > length:
        raise ValueError(f"{what}: at most {length} values, got {values.size}")
    _require_finite(values, what)
    ctypes.memset(destination, 0, ctypes.sizeof(destination))
    ctypes.memmove(destination, values.ctypes.data, values.size * 8)


class Model:
    """One vehicle model in a private copy of the library.

    Typical use::

        with Model() as model:    # or Model("build/lib/libugv_plant.so")
            model.set_initial_state(position=(0.0, 0.0, 0.0), yaw=0.0)
            model.reset()
            sensors, gps, display = model.run(5000, commands=[0.3, 0.3], data=[1.0])

    Inputs are normalised commands (16, elements 0 and 1 drive the left and
    right pairs while data[0] is not zero), the terrain height (down, m) and
    the 32-value data vector; shorter sequences are padded with zeros. Every
    input and setting must be finite: a NaN or an infinity raises ValueError
    before anything reaches the library. The
    records come back as numpy structured values with the dtypes of
    `ugv_plant.records`.

    `run_helper` chooses the loop of `run`: None looks for the compiled
    helper beside the library (then in the build tree) and uses it when
    found, a path names the helper file, False steps through ctypes. The
    records are the same bytes either way; `run_helper_path` says which
    helper is in use (None: ctypes).

    `noise_seed` and `noise_level`, when given, are passed to `set_noise`
    before the first reset (the tools' library, which `find_library` prefers,
    has these settings; the host library has not).
    """

    def __init__(self, library_path=None, private_copy=True, run_helper=None, noise_seed=None,
                 noise_level=None):
        # Without a path: the library installed with this package, or the
        # repository's build (see ugv_plant.find_library).
        library_path = os.fspath(find_library() if library_path is None else library_path)
        if not os.path.isfile(library_path):
            raise FileNotFoundError(f"no library at {library_path}")
        copy_path = None
        if private_copy:
            suffix = os.path.splitext(library_path)[1] or ".so"
            fd, copy_path = tempfile.mkstemp(prefix="ugv_plant-", suffix=suffix)
            os.close(fd)
            try:
                shutil.copyfile(library_path, copy_path)
            except BaseException:
                os.unlink(copy_path)
                raise
        load_path = copy_path or os.path.abspath(library_path)
        try:
            library = ctypes.CDLL(load_path, mode=getattr(os, "RTLD_LOCAL", 0))
        except OSError as error:
            _release(None, copy_path)
            # The loader names the file it was given: the private copy.
            reason = str(error).replace(load_path, library_path)
            if library_path not in reason:
                reason = f"{library_path}: {reason}"
            raise OSError(f"cannot load the library {reason}") from None
        except BaseException:
            _release(None, copy_path)
            raise
        if copy_path is not None and sys.platform != "win32":
            # The mapping keeps the inode alive; the name is no longer needed.
            os.unlink(copy_path)
            copy_path = None
        self.library_path = library_path
        self._library = library
        self._finalizer = weakref.finalize(self, _release, library._handle, copy_path)
        try:
            for attribute, (symbol, argtypes) in ENTRY_POINTS.items():
                try:
                    function = library[symbol]
                except AttributeError:
                    raise OSError(f"{library_path} does not export {symbol}") from None
                function.argtypes = argtypes
                function.restype = None
                setattr(self, attribute, function)
            self._missing_noise_entry_point = None
            for attribute, (symbol, argtypes, restype) in NOISE_ENTRY_POINTS.items():
                try:
                    function = library[symbol]
                except AttributeError:
                    function = None
                    self._missing_noise_entry_point = self._missing_noise_entry_point or symbol
                else:
                    function.argtypes = argtypes
                    function.restype = restype
                setattr(self, attribute, function)
            if noise_seed is not None or noise_level is not None:
                self.set_noise(seed=noise_seed, level=noise_level)
        except BaseException:
            self.close()
            raise

        # Input buffers handed to the library; kept so that no call allocates them.
        self._commands = (ctypes.c_double * PWM_INPUT_COUNT)()
        self._data = (ctypes.c_double * COPTER_DATA_COUNT)()

        self._helper = None
        self._helper_entry_points = None
        if run_helper is None:
            found = find_helper(library_path)
            if found is not None:
                try:
                    self._helper = load_helper(found)
                except OSError:
                    self._helper = None  # not loadable here: ctypes instead
        elif run_helper is not False:
            self._helper = load_helper(os.fspath(run_helper))
        if self._helper is not None:
            self._helper_entry_points = RunHelper.entry_points(self)
        self._create()

    # ---- lifecycle -------------------------------------------------------

    def close(self):
        """Unloads the private copy. The model cannot be used afterwards."""
        if self._finalizer.alive:
            if self._library is not None and hasattr(self, "_destroy"):
                self._destroy()  # as a host does before unloading (no effect in this library)
            for attribute in (*ENTRY_POINTS, *NOISE_ENTRY_POINTS):
                setattr(self, attribute, _closed)
            self._library = None
            self._finalizer()

    @property
    def closed(self):
        return not self._finalizer.alive

    @property
    def run_helper_path(self):
        """The compiled helper that `run` uses (a path), or None for ctypes."""
        return None if self._helper is None else self._helper.path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reset(self):
        """Restarts the run: time, states, inputs and records are cleared,
        parameters set through the settings below are kept."""
        self._reinit()

    # ---- settings (take effect at the next reset, the origin at the next step)

    def set_initial_state(self, position=(0.0, 0.0, 0.0), yaw=0.0):
        """Initial north, east, down (m) and yaw (rad, clockwise from north seen
        from above). Roll and pitch are not host-settable."""
        position = [float(v) for v in position]
        if len(position) != 3:
            raise ValueError(f"position: north, east, down expected, got {len(position)} values")
        _require_finite(np.array(position), "position")
        _require_finite(np.array(float(yaw)), "yaw")
        position = (ctypes.c_double * 3)(*position)
        angles = (ctypes.c_double * 3)(0.0, 0.0, float(yaw))
        self._init_pos_ang_state(position, angles)

    def set_origin(self, latitude_deg, longitude_deg, altitude_m):
        """Geodetic origin of the local north-east-down frame (altitude positive up)."""
        values = np.array([float(latitude_deg), float(longitude_deg), float(altitude_m)])
        _require_finite(values, "origin (latitude, longitude, altitude)")
        origin = (ctypes.c_double * 3)(*values)
        self._init_gps_pos(origin)

    # ---- noise settings (the tools' library): the seeds take effect at the
    # next reset, the level at the next sample of each noise term

    def _noise_entry_points(self):
        if self.closed:
            raise ValueError("the model is closed")
        if self._missing_noise_entry_point is not None:
            raise OSError(f"{self.library_path} does not export {self._missing_noise_entry_point}: "
                          "the noise settings need the tools' library (libugv_plant_tools.so)")

    def set_noise(self, seed=None, seeds=None, level=None):
        """Sets the sensor noise of the runs from the next reset on.

        `seed` is a run seed, an integer from 0 to 2**64 - 1 from which the
        library derives all twenty channel seeds (0: the compiled-in seeds);
        `seeds` gives the channel seeds instead, as twenty integers in
        channel order or as a dict of some of the groups of
        NOISE_CHANNEL_GROUPS (e.g. {"gps_position": [1, 2, 3]}; the other
        groups keep their seeds), each 0 to 2**32 - 1. `level` is the common
        noise level (0 to 10; the compiled-in level is 0.4). What is left
        at None is left as it is. Everything is checked before anything is
        set; the seeds take effect at the next reset, the level at the next
        noise sample.
        """
        self._noise_entry_points()
        if seed is not None and seeds is not None:
            raise ValueError("noise: give either seed (a run seed) or seeds (the channel seeds), not both")
        channel_seeds = None
        if seed is not None:
            seed = _integer_in(seed, _RUN_SEED_LIMIT, "noise seed")
            channel_seeds = self.derive_noise_seeds(seed)
        elif seeds is not None:
            channel_seeds = self._channel_seeds(seeds)
        if level is not None:
            level = _number(level, "noise level")
            low, high = NOISE_LEVEL_RANGE
            if not low <= level <= high:
                raise ValueError(f"noise level: {level} is outside {low} to {high}")
        if channel_seeds is not None:
            self._set_noise_seeds(channel_seeds.ctypes.data_as(_double_p))
        if level is not None and self._set_noise_level(level) != 0:
            raise ValueError(f"noise level: {level} refused by the library")

    def _channel_seeds(self, seeds):
        if isinstance(seeds, dict):
            values = self.noise_seeds()
            groups = dict(NOISE_CHANNEL_GROUPS)
            for name, group in seeds.items():
                if name not in groups:
                    raise ValueError(f"noise seeds: unknown group {name!r} (groups: "
                                     f"{', '.join(groups)})")
                group = list(group) if isinstance(group, (list, tuple, np.ndarray)) else [group]
                if len(group) != groups[name]:
                    raise ValueError(f"noise seeds: {name} has {groups[name]} channel"
                                     f"{'s' if groups[name] > 1 else ''}, got {len(group)} seeds")
                first = _first_channel(name)
                for i, value in enumerate(group):
                    values[first + i] = _integer_in(value, _CHANNEL_SEED_LIMIT, f"noise seeds: {name}[{i}]")
            return values
        values = list(seeds)
        if len(values) != NOISE_CHANNEL_COUNT:
            raise ValueError(f"noise seeds: {NOISE_CHANNEL_COUNT} channel seeds expected, got {len(values)}")
        return np.array([_integer_in(v, _CHANNEL_SEED_LIMIT, f"noise seeds[{i}]") for i, v in enumerate(values)],
                        dtype=np.float64)

    def derive_noise_seeds(self, seed):
        """The twenty channel seeds the library derives from run seed `seed`
        (0: the compiled-in seeds), as float64 values; nothing is set."""
        self._noise_entry_points()
        values = np.zeros(NOISE_CHANNEL_COUNT, dtype=np.float64)
        self._derive_noise_seeds(_integer_in(seed, _RUN_SEED_LIMIT, "noise seed"), values.ctypes.data_as(_double_p))
        return values

    def noise_seeds(self):
        """The twenty channel seeds set now (float64, in channel order)."""
        self._noise_entry_points()
        values = np.zeros(NOISE_CHANNEL_COUNT, dtype=np.float64)
        self._get_noise_seeds(values.ctypes.data_as(_double_p))
        return values

    def noise_level(self):
        """The noise level set now."""
        self._noise_entry_points()
        return float(self._get_noise_level())

    def default_noise_level(self):
        """The compiled-in noise level (0.4)."""
        self._noise_entry_points()
        return float(self._default_noise_level())

    def initial_inputs(self):
        """The 16 initial actuator speeds (rad/s; elements 0 to 7 are channels 1 to 8)."""
        values = np.zeros(INITIAL_INPUT_COUNT, dtype=np.float64)
        self._get_init_inputs(values.ctypes.data_as(_double_p))
        return values

    # ---- per-step inputs and the step -----------------------------------

    def set_commands(self, commands):
        """Up to 16 actuator commands (normalised); missing elements are 0.0."""
        _fill(self._commands, commands, PWM_INPUT_COUNT, "commands")
        self._input_pwms(self._commands)

    def set_terrain(self, height_m):
        """Down coordinate (m, positive below the origin) of the ground under the vehicle."""
        height_m = float(height_m)
        _require_finite(np.array(height_m), "terrain")
        self._input_terrain(height_m)

    def set_data(self, data):
        """Up to 32 external data values; data[0] != 0 takes the commands from
        set_commands, data[2] > 0.5 selects four separate drive commands."""
        _fill(self._data, data, COPTER_DATA_COUNT, "data")
        self._in_copter_data(self._data)

    def set_inputs(self, commands=None, terrain=None, data=None):
        """Writes the given inputs; those left at None keep their current values.
        Nothing is written when any of them is refused."""
        for values, what in ((commands, "commands"), (terrain, "terrain"), (data, "data")):
            if values is not None:
                _require_finite(np.asarray(values, dtype=np.float64), what)
        if commands is not None:
            self.set_commands(commands)
        if terrain is not None:
            self.set_terrain(terrain)
        if data is not None:
            self.set_data(data)

    def step(self):
        """Advances the model by one step of 0.001 s."""
        self._step()

    # ---- records ----------------------------------------------------------

    def _record(self, function, dtype):
        record = np.zeros(1, dtype=dtype)
        function(record.ctypes.data)
        return record[0]

    def sensors(self):
        """The sensor record of the last step (numpy.void with SENSOR_DTYPE)."""
        return self._record(self._output_sensors, SENSOR_DTYPE)

    def gps(self):
        """The GPS record of the last step (numpy.void with GPS_DTYPE)."""
        return self._record(self._output_gps, GPS_DTYPE)

    def display(self):
        """The display record of the last step (numpy.void with DISPLAY_DTYPE)."""
        return self._record(self._out_model_3d_info, DISPLAY_DTYPE)

    def records(self):
        """(sensors, gps, display) of the last step."""
        return self.sensors(), self.gps(), self.display()

    def run(self, steps, commands=None, terrain=None, data=None):
        """Runs `steps` steps and returns the records of every step as three
        structured arrays (sensors, gps, display) of length `steps`.

        Each input is None (the model keeps the value it holds; the reset
        clears them to zero), a fixed value written once before the first
        step (commands and data: a sequence of up to 16 and 32 values;
        terrain: a number), or one value per step: commands of shape
        (steps, up to 16), terrain of shape (steps,), data of shape
        (steps, up to 32), row k written before step k as a host does. The
        model holds the inputs from step to step, so a fixed input written
        once gives the same records as writing it every step; after the run
        the model holds the last row.
        """
        if self.closed:
            raise ValueError("the model is closed")
        try:
            steps = operator.index(steps)  # 2.5 steps is an error, not 2
        except TypeError:
            raise TypeError(f"steps must be an integer, got {steps!r}") from None
        if steps < 0:
            raise ValueError("steps must not be negative")
        fixed_commands, step_commands = _split_rows(commands, steps, PWM_INPUT_COUNT, "commands")
        fixed_terrain, step_terrain = _split_terrain(terrain, steps)
        fixed_data, step_data = _split_rows(data, steps, COPTER_DATA_COUNT, "data")
        self.set_inputs(fixed_commands, fixed_terrain, fixed_data)
        sensors = np.zeros(steps, dtype=SENSOR_DTYPE)
        gps = np.zeros(steps, dtype=GPS_DTYPE)
        display = np.zeros(steps, dtype=DISPLAY_DTYPE)
        if self._helper is not None:
            self._helper.run(self._helper_entry_points, steps,
                             None if step_commands is None else step_commands.ctypes.data,
                             None if step_terrain is None else step_terrain.ctypes.data,
                             None if step_data is None else step_data.ctypes.data,
                             sensors, gps, display)
        else:
            self._run_ctypes(steps, step_commands, step_terrain, step_data, sensors, gps, display)
        return sensors, gps, display

    def _run_ctypes(self, steps, step_commands, step_terrain, step_data, sensors, gps, display):
        """The loop of `run` in Python, one ctypes call per entry point."""
        step = self._step
        output_sensors = self._output_sensors
        output_gps = self._output_gps
        output_display = self._out_model_3d_info
        s0 = sensors.ctypes.data
        g0 = gps.ctypes.data
        d0 = display.ctypes.data
        addresses = zip(range(s0, s0 + steps * SENSOR_DTYPE.itemsize, SENSOR_DTYPE.itemsize),
                        range(g0, g0 + steps * GPS_DTYPE.itemsize, GPS_DTYPE.itemsize),
                        range(d0, d0 + steps * DISPLAY_DTYPE.itemsize, DISPLAY_DTYPE.itemsize))
        if step_commands is None and step_terrain is None and step_data is None:
            for s, g, d in addresses:
                step()
                output_sensors(s)
                output_gps(g)
                output_display(d)
            return
        input_pwms = _raw_function(self._input_pwms)
        in_copter_data = _raw_function(self._in_copter_data)
        input_terrain = self._input_terrain
        commands0 = None if step_commands is None else step_commands.ctypes.data
        data0 = None if step_data is None else step_data.ctypes.data
        heights = None if step_terrain is None else step_terrain.tolist()
        for k, (s, g, d) in enumerate(addresses):
            if commands0 is not None:
                input_pwms(commands0 + k * 8 * PWM_INPUT_COUNT)
            if heights is not None:
                input_terrain(heights[k])
            if data0 is not None:
                in_copter_data(data0 + k * 8 * COPTER_DATA_COUNT)
            step()
            output_sensors(s)
            output_gps(g)
            output_display(d)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<ugv_plant.Model {self.library_path!r} ({state})>"

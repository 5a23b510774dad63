"""ugv_plant: drive the ugv-plant vehicle model library from Python.

`Model(library_path)` (by default the library installed with the package, see
`find_library`) loads a private copy of the shared library through
ctypes and exposes the settings, the reset, the per-step inputs, the step and
the three records as numpy structured arrays (`SENSOR_DTYPE`, `GPS_DTYPE`,
`DISPLAY_DTYPE`). `read_run(RUN_DIR)` reads the four CSV logs of a run of the
reference host ugv-run as structured arrays; `python3 -m ugv_plant.plot
RUN_DIR` draws a PNG report of such a run, and `python3 -m ugv_plant.campaign
CAMPAIGN.toml` runs thousands of scenario variations on a Dask cluster.
"""

from .locate import find_library, package_version
from .model import (COPTER_DATA_COUNT, ENTRY_POINTS, INITIAL_INPUT_COUNT, NOISE_CHANNEL_COUNT,
                    NOISE_CHANNEL_GROUPS, NOISE_ENTRY_POINTS, NOISE_LEVEL_RANGE, PWM_INPUT_COUNT,
                    STEP_SIZE_S, Model)
from .logs import RunLogError, read_fault_events, read_run
from .records import DISPLAY_DTYPE, GPS_DTYPE, SENSOR_DTYPE

__version__ = package_version()

__all__ = ["Model", "find_library", "SENSOR_DTYPE", "GPS_DTYPE", "DISPLAY_DTYPE", "ENTRY_POINTS",
           "PWM_INPUT_COUNT", "COPTER_DATA_COUNT", "INITIAL_INPUT_COUNT", "STEP_SIZE_S",
           "NOISE_ENTRY_POINTS", "NOISE_CHANNEL_GROUPS", "NOISE_CHANNEL_COUNT", "NOISE_LEVEL_RANGE",
           "read_run", "read_fault_events", "RunLogError", "__version__"]

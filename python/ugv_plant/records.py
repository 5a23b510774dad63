"""numpy dtypes of the three records the library copies out after each step.

The records are packed little-endian byte images (include/ugv_plant.h), so the
dtypes carry explicit offsets and item sizes and no alignment padding of their
own. A test reads the header and checks these dtypes against it field by field.
"""

import numpy as np

__all__ = ["SENSOR_DTYPE", "GPS_DTYPE", "DISPLAY_DTYPE"]


def _packed(fields, itemsize):
    """A packed structured dtype from (name, format) pairs laid out back to back."""
    names, formats, offsets = [], [], []
    offset = 0
    for name, fmt, *shape in fields:
        dt = np.dtype((fmt, shape[0])) if shape else np.dtype(fmt)
        names.append(name)
        formats.append(dt)
        offsets.append(offset)
        offset += dt.itemsize
    if offset != itemsize:
        raise AssertionError(f"record fields add up to {offset} bytes, not {itemsize}")
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": itemsize})


# Sensor record, 60 bytes. Body axes forward-right-down.
SENSOR_DTYPE = _packed([
    ("timestamp_us", "<u4"),         # microseconds since reset, wraps at 2^32
    ("accel_x", "<f4"),              # specific force, m/s^2
    ("accel_y", "<f4"),
    ("accel_z", "<f4"),
    ("gyro_x", "<f4"),               # body rate, rad/s
    ("gyro_y", "<f4"),
    ("gyro_z", "<f4"),
    ("mag_x", "<f4"),                # magnetic field, gauss
    ("mag_y", "<f4"),
    ("mag_z", "<f4"),
    ("abs_pressure_hpa", "<f4"),     # static pressure, hPa
    ("diff_pressure_hpa", "<f4"),    # differential (dynamic) pressure, hPa
    ("pressure_altitude_m", "<f4"),  # m, positive up
    ("temperature_c", "<f4"),        # degrees Celsius
    ("fields_updated", "<u4"),       # field mask
], 60)

# GPS record, 32 bytes.
GPS_DTYPE = _packed([
    ("timestamp_us", "<u4"),         # same value as in the sensor record
    ("latitude_e7", "<i4"),          # degrees x 1e7
    ("longitude_e7", "<i4"),         # degrees x 1e7
    ("altitude_mm", "<i4"),          # mm, positive up
    ("eph_cm", "<u2"),               # horizontal accuracy, cm
    ("epv_cm", "<u2"),               # vertical accuracy, cm
    ("ground_speed_cm_s", "<u2"),
    ("velocity_north_cm_s", "<i2"),
    ("velocity_east_cm_s", "<i2"),
    ("velocity_down_cm_s", "<i2"),
    ("course_cdeg", "<u2"),          # course over ground, centidegrees 0..36000
    ("fix_type", "u1"),
    ("satellites_visible", "u1"),
], 32)

# Display (pose) record, 152 bytes: the truth, without sensor errors.
DISPLAY_DTYPE = _packed([
    ("vehicle_id", "<u4"),
    ("vehicle_type", "<i4"),
    ("time_s", "<f8"),               # model time, s
    ("velocity_north", "<f4"),       # m/s, earth frame
    ("velocity_east", "<f4"),
    ("velocity_down", "<f4"),
    ("position_north", "<f4"),       # m
    ("position_east", "<f4"),
    ("position_down", "<f4"),        # limited to the terrain
    ("roll", "<f4"),                 # rad
    ("pitch", "<f4"),
    ("yaw", "<f4"),
    ("quaternion", "<f4", (4,)),     # q0 (scalar), q1, q2, q3: body axes into NED axes
    ("channel_rpm", "<f4", (8,)),    # channels 1 to 8, rpm
    ("body_accel_x", "<f4"),         # body-velocity derivative, m/s^2
    ("body_accel_y", "<f4"),
    ("body_accel_z", "<f4"),
    ("roll_rate", "<f4"),            # body rates p, q, r, rad/s
    ("pitch_rate", "<f4"),
    ("yaw_rate", "<f4"),
    ("reserved", "<u4"),             # alignment gap, always 0
    ("position_north_m", "<f8"),     # full-precision position, m
    ("position_east_m", "<f8"),
    ("position_down_m", "<f8"),      # limited to the terrain
], 152)

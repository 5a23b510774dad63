"""The dtypes, array lengths and symbol names of the package against the
public C header, read from the header itself so that the two cannot drift."""

import re

import numpy as np
import pytest

import ugv_plant

C_TYPES = {
    "uint8_t": np.dtype("u1"), "int8_t": np.dtype("i1"),
    "uint16_t": np.dtype("<u2"), "int16_t": np.dtype("<i2"),
    "uint32_t": np.dtype("<u4"), "int32_t": np.dtype("<i4"),
    "float": np.dtype("<f4"), "double": np.dtype("<f8"),
}

FIELD = re.compile(r"^\s*(\w+)\s+(\w+)\s*(?:\[(\d+)\])?\s*;", re.MULTILINE)


@pytest.fixture(scope="module")
def header(header_path):
    return header_path.read_text()


def struct_fields(header, name):
    """(field, C type, element count) of a struct in the header, in order."""
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), header, re.DOTALL)
    assert body, f"struct {name} not found in the header"
    text = re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.DOTALL)
    return [(f, t, int(n) if n else 1) for t, f, n in FIELD.findall(text)]


def asserted_offsets(header, name):
    return {f: int(o) for f, o in re.findall(
        r"offsetof\(%s, (\w+)\) == (\d+)" % name, header)}


def define(header, name):
    match = re.search(r"#define %s (\S+)" % name, header)
    assert match, f"{name} not defined in the header"
    value = match.group(1)
    return value.strip('"') if value.startswith('"') else float(value) if "." in value else int(value)


@pytest.mark.parametrize("struct, dtype, size_macro", [
    ("SensorRecord", ugv_plant.SENSOR_DTYPE, "UGV_SENSOR_RECORD_SIZE"),
    ("GpsRecord", ugv_plant.GPS_DTYPE, "UGV_GPS_RECORD_SIZE"),
    ("DisplayRecord", ugv_plant.DISPLAY_DTYPE, "UGV_DISPLAY_RECORD_SIZE"),
])
def test_record_dtype_matches_header(header, struct, dtype, size_macro):
    fields = struct_fields(header, struct)
    offsets = asserted_offsets(header, struct)
    assert [f for f, _, _ in fields] == list(dtype.names)
    # The header asserts every offset at compile time; packing its fields back
    # to back must give the same offsets, and the dtype must carry them.
    assert sorted(offsets) == sorted(dtype.names), "every field has an offset assertion"
    packed = 0
    for field, c_type, count in fields:
        field_dtype, offset = dtype.fields[field][:2]
        assert offset == offsets[field] == packed, field
        assert field_dtype.base == C_TYPES[c_type], field
        assert field_dtype.shape == (() if count == 1 else (count,)), field
        assert field_dtype.itemsize == C_TYPES[c_type].itemsize * count, field
        packed += field_dtype.itemsize
    assert dtype.itemsize == packed == define(header, size_macro)


def test_array_lengths_and_step_size_match_header(header):
    assert ugv_plant.PWM_INPUT_COUNT == define(header, "UGV_PWM_INPUT_COUNT")
    assert ugv_plant.COPTER_DATA_COUNT == define(header, "UGV_COPTER_DATA_COUNT")
    assert ugv_plant.INITIAL_INPUT_COUNT == define(header, "UGV_INITIAL_INPUT_COUNT")
    assert ugv_plant.STEP_SIZE_S == define(header, "UGV_STEP_SIZE_S")


def test_entry_point_names_match_header(header):
    symbols = re.findall(r'#define UGV_DLL_\w+_SYMBOL "([^"]+)"', header)
    assert len(symbols) == 13
    assert sorted(s for s, _ in ugv_plant.ENTRY_POINTS.values()) == sorted(symbols)
    assert "?DllCreatModel@@YAXXZ" in symbols


def test_run_helper_table_follows_header(header):
    """The run helper receives the header's UgvPlantEntryPoints: the package
    builds it from the same thirteen entry points in the same order."""
    from ugv_plant.run_helper import TABLE_ENTRY_POINTS
    macro = re.search(r"#define UGV_PLANT_ENTRY_POINTS\(X\)(.*?)\n\n", header, re.DOTALL).group(1)
    members = re.findall(r"X\((\w+), UGV_DLL_\w+_SYMBOL\)", macro)
    symbols = [define(header, m) for m in re.findall(r"X\(\w+, (UGV_DLL_\w+_SYMBOL)\)", macro)]
    assert [f for f, _, _ in struct_fields(header, "UgvPlantEntryPoints")] == members
    assert len(members) == define(header, "UGV_ENTRY_POINT_COUNT") == 13
    assert [ugv_plant.ENTRY_POINTS[a][0] for a in TABLE_ENTRY_POINTS] == symbols

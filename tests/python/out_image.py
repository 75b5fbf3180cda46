"""A small, independent writer of .out images for the tests.

Written from the format description alone (big-endian tags and counts,
UTF-16BE strings, little-endian float32 values), so that the module's own
codec can be checked against it byte by byte.
"""
import struct

import numpy as np

MAGIC = 0xA2515754
SECOND_MAGIC = 0xC3275B51

SET_COUNT, SET_REFERENCE, SET_DEFORMED = 0xA0000002, 0xA0000003, 0xA0000004
AOI_START, AOI_VARIABLES, AOI_ROWS, AOI_COLUMNS = 0xA0000101, 0xA0000103, 0xA0000104, 0xA0000105
AOI_LAYOUT, AOI_NAME = 0xA0000110, 0xA0000111
VAR_START, VAR_TYPE, VAR_NAME, VAR_DESCRIPTION, VAR_VALUES = (
    0xA0000201, 0xA0000202, 0xA0000203, 0xA0000204, 0xA0201001)
LAYOUT_2 = 0xA0110002


def u32(value):
    return struct.pack(">I", value)


def string(text):
    units = text.encode("utf-16-be")
    return u32(0xFFFFFFFF) if not units else u32(len(units)) + units


def type_value(code):
    return 0xA0201001 + (code if 0 <= code <= 19 else 6)


def variable(name, values, type_code=6, description=""):
    """One variable block; values are stored as float32."""
    data = np.asarray(values, dtype="<f4")
    return (u32(VAR_START) + u32(VAR_TYPE) + u32(type_value(type_code)) +
            u32(VAR_NAME) + string(name) + u32(VAR_DESCRIPTION) + string(description) +
            u32(VAR_VALUES) + u32(data.size) + data.tobytes())


def aoi(rows, columns, variables=(), name="", layout=LAYOUT_2, close_header=None):
    """One AOI record in the writer's tag order.

    variables are variable blocks (see variable()). A record without blocks
    needs a variable start tag to end its header; close_header=None adds one
    exactly then."""
    record = (u32(AOI_START) + u32(AOI_LAYOUT) + u32(layout) + u32(AOI_VARIABLES) +
              u32(len(variables)) + u32(AOI_ROWS) + u32(rows) + u32(AOI_COLUMNS) + u32(columns))
    if name:
        record += u32(AOI_NAME) + string(name)
    if close_header or (close_header is None and not variables):
        record += u32(VAR_START)
    return record + b"".join(variables)


def image(aois=(), reference="", deformed="", magic=MAGIC, version=b"1.00"):
    """A whole data set image; an image without AOIs ends with an AOI start
    tag so that its header is closed."""
    data = (u32(magic) + version + u32(SET_COUNT) + u32(len(aois)) + u32(SET_REFERENCE) +
            string(reference) + u32(SET_DEFORMED) + string(deformed))
    if not aois:
        data += u32(AOI_START)
    return data + b"".join(aois)


def data_set(rerod, aois=(), reference="", deformed="", name=None):
    """A ZofDataSet holding the given AOI records (see aoi())."""
    result = rerod.ZofDataSet()
    result.load_from_data(image(aois, reference, deformed), name)
    return result


def plate(rows=2, columns=3, correlation=None, name="", offset=0.0):
    """An AOI record with X, Y (type 1) and a Correlation variable (type 5):
    X is the column index plus offset, Y the row index, every point valid
    unless correlation gives other values."""
    size = rows * columns
    index = np.arange(size)
    x = index % columns + offset if columns else index
    y = index // columns if columns else index
    c = np.zeros(size) if correlation is None else correlation
    return aoi(rows, columns, [variable("X", x, 1), variable("Y", y, 1),
                               variable("Correlation", c, 5)], name=name)

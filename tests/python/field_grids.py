"""Point grids for the field-analysis tests: a data set with one AOI whose
reference positions, displacements and Correlation values are given as
rows x columns arrays."""
import numpy as np

import out_image as oi


def grid_record(X, Y, Z=None, U=None, V=None, W=None, correlation=None, extra=(), layout=oi.LAYOUT_2):
    """An AOI record with X, Y, Z (type 1), U, V, W (type 3), Correlation
    (type 5) and the extra variable blocks; a missing displacement is zero, a
    missing Z or W is left out."""
    X = np.asarray(X, dtype=float)
    rows, columns = X.shape
    zero = np.zeros_like(X)
    blocks = [oi.variable("X", X.ravel(), 1, "X [mm]"), oi.variable("Y", np.ravel(Y), 1, "Y [mm]")]
    if Z is not None:
        blocks.append(oi.variable("Z", np.ravel(Z), 1, "Z [mm]"))
    blocks += [oi.variable("U", np.ravel(zero if U is None else U), 3, "U [mm]"),
               oi.variable("V", np.ravel(zero if V is None else V), 3, "V [mm]")]
    if Z is not None and W is not None:
        blocks.append(oi.variable("W", np.ravel(W), 3, "W [mm]"))
    c = zero if correlation is None else np.asarray(correlation, dtype=float)
    blocks.append(oi.variable("sigma", c.ravel(), 5, "sigma [pixel]"))
    return oi.aoi(rows, columns, blocks + list(extra), layout=layout)


def grid_set(rerod, *records):
    return oi.data_set(rerod, list(records), "ref.tif", "def.tif", "grid.out")


def mesh(rows, columns, pitch=1.0, centred=False):
    """Grid coordinates (x along the columns, y along the rows)."""
    c = np.arange(columns) - (columns // 2 if centred else 0)
    r = np.arange(rows) - (rows // 2 if centred else 0)
    x, y = np.meshgrid(pitch * c, pitch * r)
    return x, y


def values(data_set, *names, aoi=0):
    """The named variables of one AOI as float64 arrays of the grid's shape."""
    d = data_set.data(aoi)
    table = d.as_array(list(names))
    shape = (d.num_rows(), d.num_columns())
    return [np.asarray(table[n], dtype=float).reshape(shape) for n in names]

"""A first session with rerod: a flat plate under tension, seen by a stereo
system as two AOIs.

The script writes the sample measurement, loads it, prints what one looks at
first (AOIs, variables, ranges), changes a variable, saves the result to a
.out file and to an HDF5 file, reads both back and computes the strain.

    PYTHONPATH=build/install /usr/bin/python3 examples/example.py [output folder]

Without an output folder the files go to a temporary folder that is removed
at the end.
"""
import os
import struct
import sys
import tempfile

import numpy as np

from revodu.rerod import rerod

T = rerod.ZofDataVariableType


def grid_image(grids, reference, deformed):
    """The .out image of a data set whose AOIs have a grid but no variables
    yet: grids is a list of (name, rows, columns). Measurement applications
    write these files; here the variables are then filled in through the API."""
    def u32(value):
        return struct.pack(">I", value)

    def text(value):
        units = value.encode("utf-16-be")
        return u32(len(units)) + units if units else u32(0xFFFFFFFF)

    image = (u32(0xA2515754) + b"1.00" + u32(0xA0000002) + u32(len(grids)) +
             u32(0xA0000003) + text(reference) + u32(0xA0000004) + text(deformed))
    for name, rows, columns in grids:
        image += (u32(0xA0000101) + u32(0xA0000110) + u32(0xA0110002) + u32(0xA0000103) + u32(0) +
                  u32(0xA0000104) + u32(rows) + u32(0xA0000105) + u32(columns) +
                  u32(0xA0000111) + text(name) + u32(0xA0000201))
    return image


def plate_under_tension():
    """Two AOIs on a 100 mm x 40 mm plate, 0.5 mm grid, pulled along x to a
    strain of 0.2 %, with a slight bow out of plane. Points near a painted
    marker and along the clamped edge did not correlate (score -1)."""
    grids = [("upper", 40, 200), ("lower", 40, 200)]
    data_set = rerod.ZofDataSet()
    data_set.load_from_data(grid_image(grids, "plate_0000.tif", "plate_0042.tif"), None)
    rng = np.random.default_rng(7)
    columns = {name: [] for name in ("X", "Y", "Z", "U", "V", "W", "x", "y", "Correlation")}
    for k, (_, rows, cols) in enumerate(grids):
        row, col = np.divmod(np.arange(rows * cols), cols)
        x = col * 0.5 - 50.0                      # mm, centred on the plate
        y = row * 0.5 + (0.0 if k == 0 else -20.0)
        z = 0.002 * x ** 2 / 50.0                  # a bow of 0.1 mm at the ends
        strain, poisson = 0.002, 0.3
        u = strain * x + rng.normal(0, 2e-4, x.size)
        v = -poisson * strain * y + rng.normal(0, 2e-4, x.size)
        w = 0.02 * (1 - (x / 50.0) ** 2) + rng.normal(0, 5e-4, x.size)
        score = rng.uniform(0.005, 0.03, x.size)
        score[(x - 10) ** 2 + (y - 5) ** 2 < 9] = -1.0   # the marker
        if k == 1:
            score[row == 0] = -1.0                       # the clamped edge
        for name, values in zip(columns, (x, y, z, u, v, w, 1000 + 12.5 * x, 600 + 12.5 * y, score)):
            columns[name].append(values)
    kinds = {"X": T.GlobalCoordinate, "Y": T.GlobalCoordinate, "Z": T.GlobalCoordinate,
             "U": T.GlobalDisplacement, "V": T.GlobalDisplacement, "W": T.GlobalDisplacement,
             "x": T.PixelCoordinate, "y": T.PixelCoordinate, "Correlation": T.Correlation}
    descriptions = {"X": "X [mm]", "Y": "Y [mm]", "Z": "Z [mm]", "U": "U [mm]", "V": "V [mm]",
                    "W": "W [mm]", "x": "x [pixel]", "y": "y [pixel]", "Correlation": "Sigma [pixel]"}
    for name, parts in columns.items():
        data_set.add_variable(name, descriptions[name], kinds[name],
                              np.concatenate(parts).astype(np.float32))
    return data_set


def show(data_set):
    print(f"Data set {data_set.file_name()}")
    print(f"  reference image {data_set.reference_image()!r}, deformed image {data_set.deformed_image()!r}")
    print(f"  {data_set.num_data()} AOIs, {data_set.matrix_size()} points")
    for k, aoi in enumerate(data_set):
        valid = int(np.count_nonzero(aoi.as_array(["Correlation"])["Correlation"] >= 0))
        w_max, at = aoi.find_maximum("W")
        print(f"    AOI {k}: {aoi.num_rows()} x {aoi.num_columns()} points, {valid} valid, "
              f"largest W {w_max:.4f} mm at point {at}")
    print("  variables:")
    for name, description, kind in zip(data_set.variables(), data_set.variables_descriptions(),
                                       data_set.variables_types()):
        low, high = data_set.range(name)
        print(f"    {name:12} {description:24} {kind.name:20} {low:10.4f} .. {high:10.4f}")


def main(folder):
    out_path = os.path.join(folder, "plate_0042.out")
    h5_name = os.path.join(folder, "plate_results.h5") + ":out:step_42"

    plate_under_tension().save(out_path)

    data_set = rerod.ZofDataSet()
    data_set.load(out_path)
    show(data_set)

    # Remove the rigid-body motion along x: subtract the mean U of the valid points.
    values = data_set.get_values(["U", "Correlation"])
    valid = values["Correlation"] >= 0
    offset = float(values["U"][valid].mean())
    values["U"] -= offset
    data_set.set_values(values[["U"]])
    total = np.hypot(values["U"], data_set.get_values(["V"])["V"])
    data_set.add_variable("D", "In-plane displacement [mm]", T.GlobalDisplacement, total)
    print(f"\nSubtracted {offset:+.5f} mm from U and added D; U now spans "
          "%.4f .. %.4f mm, D %.4f .. %.4f mm" % (data_set.range("U") + data_set.range("D")))

    data_set.save()              # back to the file it came from
    data_set.save(h5_name)
    names = data_set.variables()
    expected = data_set.get_values(names)
    for name in (out_path, h5_name):
        again = rerod.ZofDataSet()
        again.load(name)
        # Loading puts coordinates and displacements first, so compare by name.
        same = np.array_equal(again.get_values(names), expected)
        print(f"Read back {name}:\n  {again.num_data()} AOIs, variables {', '.join(again.variables())}; "
              f"values {'identical' if same else 'DIFFERENT'}")

    # The plate was pulled to 0.2 % along x with a Poisson's ratio of 0.3: the
    # major principal strain should come out near 0.002, the minor near -0.0006.
    data_set.compute_strain(window_size=15, tensor_type=rerod.TensorType.LagrangeStrainTensor,
                            compute_von_mises=True)
    print("\nLagrange strain over a 15-point window:")
    for name in ("e1", "e2", "e_vonmises"):
        low, high = data_set.range(name)
        print(f"  {name:10} {low:+.5f} .. {high:+.5f}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as temporary:
            main(temporary)

"""Small data-set files for the reader, writer and IO tests: a one-AOI image
told apart by its reference name, and HDF5 files of such images."""
import h5py
import numpy as np

import out_image


def out_bytes(tag):
    return out_image.image([out_image.plate(name="aoi")], reference="ref-" + tag)


def write_h5(path, keys, group="out"):
    with h5py.File(str(path), "w") as f:
        g = f.create_group(group)
        for key in keys:
            g.create_dataset(key, data=np.frombuffer(out_bytes(key), dtype=np.uint8))
    return str(path)

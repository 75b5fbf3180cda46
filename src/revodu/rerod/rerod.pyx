# distutils: language = c++
# cython: language_level=3, binding=True, always_allow_keywords=True
# cython: c_string_type=unicode, c_string_encoding=utf8
#
# revodu.rerod.rerod: result data sets of image-correlation measurements and
# the analyses, geometry, calibration, project files, collections and the
# real-time client built on them.
#
# The module body is split by concern into the files included below; their
# order is the order in which the names come into being at import.

cimport numpy as cnp

# Each included file cimports the core declarations (*.pxd) it uses.

include "startup.pxi"
include "enums.pxi"
include "file_names.pxi"
include "method_defaults.pxi"
include "arguments.pxi"
include "value_buffers.pxi"
include "serialised_calls.pxi"
include "zof_data.pxi"
include "file_locks.pxi"
include "hdf5_storage.pxi"
include "zof_data_set.pxi"
include "rotation.pxi"
include "rigid_transformation.pxi"
include "project_xml.pxi"
include "project_calibration.pxi"
_show_method_defaults()
include "data_set_reader.pxi"
include "data_set_writer.pxi"
include "data_set_io.pxi"
include "aoi_polygon.pxi"
include "safe_replace.pxi"
include "project_file.pxi"
include "rt_client.pxi"

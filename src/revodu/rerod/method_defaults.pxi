# Default arguments of the extension types' methods, as introspection shows them.
#
# The methods of cdef classes keep their defaults in C: inspect.signature, help()
# and editors would show every parameter as required. After the types are
# defined, each method with defaults gets them as __defaults__, the very objects
# a call that omits the arguments receives (enumeration members are singletons,
# the add_variable list is shared below). __defaults__ only informs
# introspection; the calls go on using their C defaults.

# add_variable's one default for values; each call converts it into a sequence
# of its own, so it stays empty.
cdef list _ADD_VARIABLE_VALUES = []


cdef _show_defaults(type cls, dict defaults):
    for name, values in defaults.items():
        cls.__dict__[name].__defaults__ = values


cdef _show_method_defaults():
    _show_defaults(ZofData, {
        "at_global_xy": (False,),
    })
    _show_defaults(ZofDataSet, {
        "save": (None,),
        "triangulation": (1,),
        "add_variable": (ZofDataVariableType.Unknown, _ADD_VARIABLE_VALUES),
        "compute_strain": (15, TensorType.LagrangeStrainTensor, True, True, True, False, False,
                           False),
        "compute_curvature": (15, True, True, True),
        "smooth": (15, True),
        "transform": (False,),
        "at_global_xy": (False,),
        "aoi_area": (-1,),
    })
    _show_defaults(Rotation, {
        "angles": (AngleType.Deg,),
        "set_angles": (0.0, 0.0, 0.0, AngleType.Deg),
    })
    _show_defaults(RigidTransformation, {
        "plane_fit": (False,),
    })

"""A first look at the module: its enumerations and name derivation."""
from revodu.rerod import rerod

for enum in (rerod.ZofDataVariableType, rerod.TensorType, rerod.AngleType):
    print(enum.__name__ + ":", ", ".join(f"{m.name}={m.value}" for m in enum))
print(rerod.change_file_extension("results_out.h5:out:step_7", ".csv"))

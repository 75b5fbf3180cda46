"""Introspected signatures: every method's docstring signature line and
inspect.signature agree on the parameters and their defaults, and the default
objects are the ones the calls use."""
import inspect
import pathlib
import re

import pytest

import out_image as oi

# "Class.method(self, int n, angle_type=AngleType.Deg) -> tuple" and, for the
# real-time client, the same line without the class.
SIGNATURE_START = re.compile(r"^(?:(\w+)\.)?(\w+)\(")


def parse_signature_line(line):
    """(class or None, name, parameter text) of a signature line, else None."""
    start = SIGNATURE_START.match(line)
    if not start:
        return None
    depth = 1
    for end in range(start.end(), len(line)):
        depth += {"(": 1, ")": -1}.get(line[end], 0)
        if depth == 0:
            rest = line[end + 1:].strip()
            if rest and not rest.startswith("->"):
                return None
            return start.group(1), start.group(2), line[start.end():end]
    return None


def split_top_level(text, separator):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def documented_parameters(text, namespace):
    """(name, default or inspect.Parameter.empty) per parameter of a signature
    line, for parameters written as "name", "type name", "name: annotation" or
    "type name: annotation", each optionally followed by "= default"."""
    parameters = []
    for item in split_top_level(text, ","):
        if not item.strip():
            continue
        declaration, *default = split_top_level(item, "=")
        name = declaration.split(":")[0].split()[-1]
        value = eval(default[0], dict(namespace)) if default else inspect.Parameter.empty
        parameters.append((name, value))
    return parameters


def same_default(actual, documented, enum):
    if documented is None or isinstance(documented, (bool, enum)):
        return actual is documented
    if type(documented) in (int, float) and type(actual) in (int, float):
        return actual == documented  # "double alpha=0" is the float 0.0
    return type(actual) is type(documented) and actual == documented


def documented_methods(rerod):
    """(class name or None, name, function, parsed signature line) of every method or
    module function whose docstring starts with a signature line."""
    for owner_name, owner in vars(rerod).items():
        if owner_name.startswith("__"):
            continue
        if isinstance(owner, type):
            if owner.__module__ != rerod.__name__ or issubclass(owner, rerod.Enum):
                continue
            members = [(owner_name, name, member) for name, member in vars(owner).items()]
        elif callable(owner) and getattr(owner, "__module__", None) == rerod.__name__:
            members = [(None, owner_name, owner)]
        else:
            continue
        for class_name, name, member in members:
            if not callable(member) or not member.__doc__:
                continue
            parsed = parse_signature_line(member.__doc__.split("\n")[0])
            if parsed:
                yield class_name, name, member, parsed


def test_signature_lines_agree_with_inspect_signature(rerod):
    mismatches, defaults_checked = [], 0
    for class_name, name, member, (prefix, documented_name, text) in documented_methods(rerod):
        where = f"{class_name}.{name}" if class_name else name
        # Private methods are documented as "Class.__name", their attribute is
        # the mangled "_Class__name".
        if class_name and documented_name.startswith("__") and not documented_name.endswith("__"):
            documented_name = f"_{class_name}{documented_name}"
        if documented_name != name or prefix not in (None, class_name):
            mismatches.append(f"{where}: signature line names {prefix}.{documented_name}")
            continue
        documented = documented_parameters(text, vars(rerod))
        actual = [(p.name, p.default) for p in inspect.signature(member).parameters.values()]
        if [n for n, _ in documented] != [n for n, _ in actual]:
            mismatches.append(f"{where}: parameters {[n for n, _ in actual]}, "
                              f"documented {[n for n, _ in documented]}")
            continue
        for (parameter, doc_default), (_, default) in zip(documented, actual):
            if doc_default is inspect.Parameter.empty:
                if default is not inspect.Parameter.empty:
                    mismatches.append(f"{where}: {parameter} has default {default!r}, "
                                      f"documented as required")
                continue
            defaults_checked += 1
            if not same_default(default, doc_default, rerod.Enum):
                mismatches.append(f"{where}: {parameter}={default!r}, documented {doc_default!r}")
    assert mismatches == []
    assert defaults_checked >= 35  # the walk saw the methods with defaults


@pytest.mark.parametrize("owner, method, parameter, enumeration, member", [
    ("ZofDataSet", "add_variable", "variable_type", "ZofDataVariableType", "Unknown"),
    ("ZofDataSet", "compute_strain", "tensor_type", "TensorType", "LagrangeStrainTensor"),
    ("Rotation", "angles", "angle_type", "AngleType", "Deg"),
    ("Rotation", "set_angles", "angle_type", "AngleType", "Deg"),
])
def test_enumeration_defaults_are_the_members(rerod, owner, method, parameter, enumeration, member):
    function = getattr(getattr(rerod, owner), method)
    default = inspect.signature(function).parameters[parameter].default
    assert default is getattr(getattr(rerod, enumeration), member)


def test_add_variable_values_default_is_the_list_the_call_uses(rerod):
    default = inspect.signature(rerod.ZofDataSet.add_variable).parameters["values"].default
    assert type(default) is list and default == []
    d = oi.data_set(rerod, [oi.plate(1, 2, name="a")])
    d.add_variable("first", "")
    assert default == []  # a call takes its own sequence, the default stays empty
    default.extend([3.0, 4.0])
    try:
        d.add_variable("second", "")
    finally:
        default.clear()
    values = d.get_values(["first", "second"])
    assert (values["first"].tolist(), values["second"].tolist()) == ([0.0, 0.0], [3.0, 4.0])


# The sources whose def lines give the defaults the calls really use.
SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src" / "revodu" / "rerod"
CLASS_START = re.compile(r"^(?:cdef\s+)?class\s+(\w+)\b[^\n]*:\s*$")
METHOD_START = re.compile(r"^    (?:async\s+)?def\s+(\w+)\s*\(")


def def_lines():
    """(file, class, method, parameter text) of every method defined directly in a
    class body of the module's sources, the parameter text joined over its lines."""
    for path in sorted(SOURCES.glob("*.p[xy]*")):
        text = path.read_text()
        lines = text.split("\n")
        owner = None
        for i, line in enumerate(lines):
            started = CLASS_START.match(line)
            if started:
                owner = started.group(1)
                continue
            if line and not line[0].isspace() and not line.startswith("#"):
                owner = None
            method = METHOD_START.match(line)
            if owner is None or not method:
                continue
            joined = "\n".join(lines[i:i + 40])
            start = line.index("(") + 1
            depth, end = 1, start
            while depth:
                depth += {"(": 1, ")": -1}.get(joined[end], 0)
                end += 1
            yield path.name, owner, method.group(1), " ".join(joined[start:end - 1].split())


def defined_parameters(text, namespace):
    """(name, kind, default or inspect.Parameter.empty) per parameter of a Cython
    def line: "name", "type name", "type name not None", each optionally with
    "= default", "*", "*args", "**kwargs"."""
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    parameters = []
    for item in split_top_level(text, ","):
        item = item.strip()
        if not item:
            continue
        if item == "*":
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        declaration, *default = split_top_level(item, "=")
        declaration = re.sub(r"\s+not\s+None\s*$", "", declaration.split(":")[0].strip())
        if declaration.startswith("**"):
            parameters.append((declaration[2:], inspect.Parameter.VAR_KEYWORD,
                               inspect.Parameter.empty))
            continue
        if declaration.startswith("*"):
            parameters.append((declaration[1:], inspect.Parameter.VAR_POSITIONAL,
                               inspect.Parameter.empty))
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        value = eval(default[0], namespace) if default else inspect.Parameter.empty
        parameters.append((declaration.split()[-1], kind, value))
    return parameters


def test_def_line_defaults_are_the_introspected_defaults(rerod):
    """The defaults shown to introspection are those the def lines give the calls,
    for every method of every class, documented or not."""
    # add_variable's shared empty list is a module-private name; that it is the
    # list the calls get is checked by the test above.
    namespace = dict(vars(rerod), _ADD_VARIABLE_VALUES=[])
    mismatches, methods, defaults_checked = [], 0, 0
    for file_name, class_name, name, text in def_lines():
        owner = getattr(rerod, class_name, None)
        member = vars(owner).get(name) if isinstance(owner, type) else None
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if not callable(member) or type(member).__name__ == "wrapper_descriptor":
            continue  # construction and the type slots have no introspected signature
        try:
            actual = inspect.signature(member).parameters.values()
        except ValueError:
            continue
        where = f"{file_name}: {class_name}.{name}"
        methods += 1
        defined = defined_parameters(text, namespace)
        shown = [(p.name, p.kind) for p in actual]
        if [(n, k) for n, k, _ in defined] != shown:
            mismatches.append(f"{where}: introspected {shown}, defined {defined}")
            continue
        for (parameter, _, value), p in zip(defined, actual):
            if value is inspect.Parameter.empty:
                if p.default is not inspect.Parameter.empty:
                    mismatches.append(f"{where}: {parameter} shows {p.default!r}, has none")
                continue
            defaults_checked += 1
            if not same_default(p.default, value, rerod.Enum):
                mismatches.append(f"{where}: {parameter} shows {p.default!r}, defined {value!r}")
    assert mismatches == []
    assert methods >= 100 and defaults_checked >= 35  # the walk found the sources

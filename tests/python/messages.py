"""Error texts the tests compare against."""


def type_message(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"

import pytest


@pytest.fixture(scope="session")
def rerod():
    from revodu.rerod import rerod as module
    return module

"""The contact sheet in a real browser: the program under test from --exe
(CTest passes the one it built), the shared samples from --data."""
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_addoption(parser):
    parser.addoption("--exe", default=os.environ.get("STM2BMP_EXE", "build/stm2bmp"),
                     help="the stm2bmp executable")
    parser.addoption("--data", default=os.path.join(HERE, "..", "data"), help="the shared sample scans")


@pytest.fixture(scope="session")
def exe(request):
    path = os.path.abspath(request.config.getoption("--exe"))
    assert os.path.isfile(path) and os.access(path, os.X_OK), f"{path} is not an executable: build stm2bmp first"
    return path


@pytest.fixture(scope="session")
def data(request):
    return os.path.abspath(request.config.getoption("--data"))

"""The quality check's part in the suite: the tool's modules from
tools/quality/, the program under test from --exe (CTest passes the one it
built)."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "quality"))

try:
    import numpy  # noqa: F401
except ImportError:
    raise SystemExit("the quality tests need numpy: install python3-numpy (tools/install-deps test)")


def pytest_addoption(parser):
    parser.addoption("--exe", default=os.environ.get("STM2BMP_EXE", "build/stm2bmp"),
                     help="the stm2bmp executable to level with")
    parser.addoption("--method", action="append", default=[],
                     help="only the properties of this method (again for more)")


@pytest.fixture(scope="session")
def exe(request):
    path = os.path.abspath(request.config.getoption("--exe"))
    assert os.path.isfile(path) and os.access(path, os.X_OK), f"{path} is not an executable: build stm2bmp first"
    return path

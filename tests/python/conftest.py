"""The program under test and the real samples, from the command line."""
import os
import subprocess

import pytest


def pytest_addoption(parser):
    parser.addoption("--exe", required=True, help="the stm2bmp program of the same build")
    parser.addoption("--data", required=True, help="the folder of real samples (tests/data)")


@pytest.fixture(scope="session")
def exe(request):
    return os.path.abspath(request.config.getoption("--exe"))


@pytest.fixture(scope="session")
def data(request):
    return os.path.abspath(request.config.getoption("--data"))


@pytest.fixture
def run(exe):
    """Runs the program in a folder with arguments: (status, stdout, stderr)."""
    def go(folder, *args):
        done = subprocess.run([exe, *args], cwd=folder, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr
    return go

"""Runs pytest on the Python module's tests with the arguments given, or
says which package is missing. No cache is written into the source tree.
The cluster's worker processes import this file again: only the first runs."""
import sys

if __name__ == "__main__":
    sys.dont_write_bytecode = True
    for module, package in (("pytest", "python3-pytest"), ("numpy", "python3-numpy"),
                            ("distributed", "python3-distributed")):
        try:
            __import__(module)
        except ImportError:
            sys.exit(f"the Python module's tests need {module}: install {package} (tools/install-deps test)")
    import pytest
    sys.exit(pytest.main(["-q", "-p", "no:cacheprovider"] + sys.argv[1:]))

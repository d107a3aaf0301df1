"""Runs pytest on the contact sheet's browser test with the arguments given,
or says which package is missing. No cache is written into the source tree."""
import sys

sys.dont_write_bytecode = True
try:
    import pytest
except ImportError:
    sys.exit("the contact sheet's test needs pytest: install python3-pytest (tools/install-deps test)")
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider"] + sys.argv[1:]))

"""The module's build for pip: CMake builds stm2bmp._core from the
repository around this folder (its own build folder, python/build-cmake),
for the interpreter that runs pip, and the package takes it in beside its
Python sources."""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


class build_with_cmake(build_py):
    def run(self):
        super().run()
        build = os.path.join(here, "build-cmake")
        jobs = os.environ.get("JOBS", str(min(6, os.cpu_count() or 2)))
        subprocess.run(["cmake", "-S", root, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSTM2BMP_TESTS=OFF",
                        "-DSTM2BMP_PYTHON_MODULE=ON", f"-DSTM2BMP_PYTHON_EXE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", "stm2bmp_python"], check=True)
        target = os.path.join(self.build_lib, "stm2bmp")
        os.makedirs(target, exist_ok=True)
        for module in glob.glob(os.path.join(build, "python", "stm2bmp", "_core*.so")):
            shutil.copy(module, target)


class with_a_module(Distribution):
    def has_ext_modules(self):
        return True  # a wheel for this platform and interpreter


setup(packages=["stm2bmp"], cmdclass={"build_py": build_with_cmake}, distclass=with_a_module)

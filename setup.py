"""Builds the orvex Python package with CMake, for the interpreter that runs pip.

The native module (_orvex) is built by the project's own CMake tree with the library linked into it
(ORVEX_PYTHON_STATIC), so the wheel needs no liborvex beside it; the type stubs that the build writes
from the catalogue go into the wheel with it. Needs what the CMake build needs (cmake, a C++20
compiler, pybind11-dev, libczmq-dev, libusb-1.0-0-dev) and that interpreter's headers.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = os.path.dirname(os.path.abspath(__file__))
# One build folder per interpreter (a venv's python resolves to the one it was made from), below
# build-pip/: not build/, which is the CMake tree's name in this repository.
BUILD = os.path.join("build-pip", hashlib.sha1(os.path.realpath(sys.executable).encode()).hexdigest()[:10])
os.makedirs(os.path.join(ROOT, BUILD), exist_ok=True)


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Orvex VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(6, os.cpu_count() or 2))
        configure = ["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                     "-DORVEX_BUILD_TESTS=OFF", "-DORVEX_BUILD_BENCH=OFF", "-DORVEX_BUILD_EXAMPLES=OFF",
                     "-DORVEX_PYTHON_STATIC=ON", "-DPython3_EXECUTABLE=" + sys.executable]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", tree, "--target", "_orvex", "-j", jobs])
        built = os.path.join(tree, "python", "orvex")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        name = [f for f in os.listdir(built) if f.startswith("_orvex") and f.endswith(".so")][0]
        shutil.copyfile(os.path.join(built, name), target)
        shutil.copyfile(os.path.join(built, "__init__.pyi"), os.path.join(os.path.dirname(target), "__init__.pyi"))


class Install(install):
    # Debian's setuptools (the wheel in /usr/share/python-wheels) asks the install command for
    # Debian's install_layout and prefix_option (install_lib and install_egg_info do), which only
    # Debian's own python3 has; for any other interpreter they are unset.
    install_layout = None
    prefix_option = None


setup(
    version=_version(),
    packages=["orvex"],
    package_dir={"orvex": "python/orvex"},
    package_data={"orvex": ["py.typed"]},
    ext_modules=[Extension("orvex._orvex", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "install": Install},
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
    zip_safe=False,
)

"""Builds the kestrove module for pip, from the library's sources in this tree (no installed
library needed; giflib's headers and library are):

    pip install --no-build-isolation ./python

--no-build-isolation lets pip use the setuptools and pybind11 already installed (Debian's
python3-setuptools and pybind11-dev), so that no package index is needed."""

import glob
import os
import re

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERATED = os.path.join(HERE, "build", "include")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(Kestrove VERSION (\d+)\.(\d+)\.(\d+)", cmake.read()).groups()


def write_version_header(version):
    """Version.h as CMake makes it from Version.h.in."""
    with open(os.path.join(ROOT, "include", "Kestrove", "Version.h.in"), encoding="utf-8") as template:
        text = template.read()
    for name, value in zip(("MAJOR", "MINOR", "PATCH"), version):
        text = text.replace("@PROJECT_VERSION_%s@" % name, value)
    text = text.replace("@PROJECT_VERSION@", ".".join(version))
    os.makedirs(os.path.join(GENERATED, "Kestrove"), exist_ok=True)
    with open(os.path.join(GENERATED, "Kestrove", "Version.h"), "w", encoding="utf-8") as header:
        header.write(text)


version = project_version()
write_version_header(version)
library_sources = sorted(glob.glob(os.path.join(ROOT, "src", "*.cpp")))

setup(
    name="kestrove",
    version=".".join(version),
    description="Animated GIF files written frame by frame, as the frames arrive",
    packages=["kestrove"],
    package_dir={"kestrove": os.path.relpath(os.path.join(HERE, "kestrove"), HERE)},
    ext_modules=[
        Pybind11Extension(
            "kestrove._kestrove",
            [os.path.relpath(p, HERE) for p in [os.path.join(HERE, "src", "module.cpp")] + library_sources],
            include_dirs=[os.path.join(ROOT, "include"), GENERATED, os.path.join(ROOT, "src")],
            define_macros=[("KESTROVE_BUILDING_LIBRARY", None), ("KESTROVE_VECTOR_DIFFUSION", "1")],
            libraries=["gif"],
            cxx_std=17,
        )
    ],
    cmdclass={"build_ext": build_ext},
    python_requires=">=3.9",
)

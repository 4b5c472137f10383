# setup.py — the package qarn for pip and setuptools, offline: CMake builds the compiled module over the static
# library from the repository around this folder (the build of `make python`, for the interpreter that runs this
# file), and setuptools packages it with the Python files. See README.md, "The Python module".
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent  # CMakeLists.txt, include/, src/, lib/


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(qarn VERSION ([0-9.]+)", text).group(1)


class cmake_build_ext(build_ext):
    """Builds each extension as CMake's target qarn_python, in a build folder of its own under build_temp."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DQARN_TESTS=OFF", "-DQARN_BENCH=OFF",
                     "-DQARN_SHARED=OFF"]
        if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the jobs.
        subprocess.check_call(["cmake", "--build", str(build), "--target", "qarn_python"])
        built = sorted((build / "python" / "qarn").glob("_qarn*.so"))
        if not built:
            raise RuntimeError(f"CMake built no module in {build / 'python' / 'qarn'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


if not (SOURCE / "CMakeLists.txt").is_file():
    sys.exit("setup.py builds from the qarn repository: run it from its python/ folder")

setup(
    version=project_version(),
    packages=["qarn"],
    package_data={"qarn": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("qarn._qarn", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    zip_safe=False,
)

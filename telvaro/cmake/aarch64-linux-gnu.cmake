# Cross build for the robot: 64-bit ARM Linux, with Debian's cross compiler (g++-aarch64-linux-gnu)
# and the robot's runtime libraries from the arm64 packages installed through multiarch.
#
#   cmake -S telvaro -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=telvaro/cmake/aarch64-linux-gnu.cmake
#
# The arm64 -dev packages can't be installed next to the build machine's, so headers and the CMake
# package files of ROS stay the build machine's (they are the same version); CMakeLists.txt then
# links the arm64 runtime libraries by their full names.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The target's libraries are looked for where multiarch puts them, with the target's loader.
# qemu-aarch64-static up to Debian 13; qemu-aarch64 on Debian testing, where qemu-user is static.
find_program(TELVARO_ARM64_EMULATOR NAMES qemu-aarch64-static qemu-aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TELVARO_ARM64_EMULATOR} -L /)

# The build machine's multiarch tuple: where its ROS package files and -dev libraries are.
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE TELVARO_BUILD_MULTIARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${TELVARO_BUILD_MULTIARCH}/cmake)

# The cross C library (libc6-dev-arm64-cross) for the libraries catkin looks up itself, like rt.
set(CMAKE_FIND_ROOT_PATH /usr/${CMAKE_LIBRARY_ARCHITECTURE})

# Programs (python, catkin's tools) run on the build machine; packages may come from either side.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

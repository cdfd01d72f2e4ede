# Cross-building for arm64 on a Debian machine of another architecture, with
# Debian's cross compiler and the :arm64 development packages (scripts/setup
# arm64); programs built for the build machine itself, such as Qt's moc and
# rcc, come from its own packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config)
# ctest runs the tests through qemu's user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
# dpkg-buildflags gives the hardening flags of the machine built for, as a
# package build (dpkg-buildpackage -a arm64) has it: not amd64's
# -fcf-protection, which GCC 14 refuses for arm64.
set(ENV{DEB_HOST_ARCH} arm64)

# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Debian package's Depends,
# from dpkg-shlibdeps on the program and its port libraries in the build
# tree, VIRELUCE_SHLIBDEPS_BINARIES. It runs in a folder of its own under
# the package directory, where dpkg-shlibdeps wants a debian/control.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing: run scripts/setup package")
endif()
set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${DPKG_SHLIBDEPS} -O ${VIRELUCE_SHLIBDEPS_BINARIES}
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE substvars ERROR_VARIABLE complaints)
file(REMOVE_RECURSE "${work}")
if(failed OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${complaints}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")

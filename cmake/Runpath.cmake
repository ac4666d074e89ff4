# Where the loader finds the project's shared libraries.
#
# Installed, every library carries RUNPATH $ORIGIN (libtarnova finds
# libfiphost_client next to it: an executable's RUNPATH does not serve the
# dependencies of the libraries it loads) and every program $ORIGIN/../<libdir>
# (relative to its own folder, bin/ or sbin/), so the tree works from any prefix.
#
# No RUNPATH anywhere holds an empty element or one relative to the current
# directory: either would let the loader take a library planted in the folder a
# program is started from. CMake pads the build RUNPATH of a target that it
# rewrites at install time with ':' (empty elements), so installed targets are
# built with their install RUNPATH right away: the build tree keeps the shared
# libraries in <build>/<libdir> and the programs one folder below <build>, the
# shape of the installed tree. Targets that are not installed (tests, tools)
# get the absolute folders of the libraries they link.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
set(CMAKE_SKIP_BUILD_RPATH OFF)

# tarnova_install_rpath(<target> <install folder relative to the prefix>)
function(tarnova_install_rpath target destination)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
    set(_rpath "$ORIGIN")
  else()
    file(RELATIVE_PATH _up /prefix/${destination} /prefix/${CMAKE_INSTALL_LIBDIR})
    file(RELATIVE_PATH _build_up ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
    if(NOT _up STREQUAL _build_up)
      message(FATAL_ERROR "${target}: installed in ${destination}, it would not find ${CMAKE_INSTALL_LIBDIR} "
                          "both in the build tree and installed (install folders of programs are one level "
                          "below the prefix)")
    endif()
    set(_rpath "$ORIGIN/${_up}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_rpath}" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

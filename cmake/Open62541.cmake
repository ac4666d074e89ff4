# open62541, the OPC UA stack of the gateway, as the imported target
# Open62541::open62541. Only the compile flags come from pkg-config: the
# package's link line names its crypto libraries in a form the linker rejects,
# and its CMake package file needs a separate tools package.
if(NOT TARGET Open62541::open62541)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(PC_OPEN62541 QUIET open62541)
  endif()
  find_path(OPEN62541_INCLUDE_DIR open62541/server.h HINTS ${PC_OPEN62541_INCLUDE_DIRS})
  find_library(OPEN62541_LIBRARY open62541 HINTS ${PC_OPEN62541_LIBRARY_DIRS})
  if(NOT OPEN62541_INCLUDE_DIR OR NOT OPEN62541_LIBRARY)
    message(FATAL_ERROR "open62541 not found (run scripts/install-deps.sh)")
  endif()
  add_library(Open62541::open62541 UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Open62541::open62541 PROPERTIES
    IMPORTED_LOCATION ${OPEN62541_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OPEN62541_INCLUDE_DIR}
    INTERFACE_COMPILE_OPTIONS "${PC_OPEN62541_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

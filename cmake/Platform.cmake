# The platform layer. On QNX the system headers and libraries serve; on Linux the
# stand-ins under host/ do, and their headers come first on the include path.
#
#   tarnova_platform(<target> CLIENT)   a program or library that opens "/dev/fip"
#   tarnova_platform(<target> DRIVER)   the resource manager (fipdrv) and its tests
#   tarnova_platform(<target> STATION)  a station program: CLIENT, and rand() with
#                                       the target's range of 0 to 32767
#   tarnova_platform(<target> LIBRARY)  libtarnova: CLIENT; the files it reads by
#                                       a target path name ("/home/xml/...") are
#                                       opened with open(), which the client
#                                       resolves under the host root first
#                                       (docs/host.md)
#
# CLIENT on Linux: open, close, read and write are linked through the host
# client (the linker's --wrap), which serves the path "/dev/fip" and passes
# every other call on to the C library; devctl comes from the host client.
set(TARNOVA_CLIENT_WRAP "LINKER:--wrap=open,--wrap=close,--wrap=read,--wrap=write")
set(TARNOVA_STATION_WRAP "LINKER:--wrap=rand")
# DRIVER on Linux: usleep is linked through the host layer, which serves the
# driver's pauses of a few microseconds precisely (docs/host.md).
set(TARNOVA_DRIVER_WRAP "LINKER:--wrap=usleep")

function(tarnova_platform target kind)
  if(CMAKE_SYSTEM_NAME STREQUAL "QNX")
    if(kind STREQUAL "DRIVER")
      target_link_libraries(${target} PRIVATE pci)
    endif()
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "OBJECT_LIBRARY")
    set(_scope INTERFACE)
  else()
    set(_scope PRIVATE)
  endif()
  target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/host/include)
  if(kind STREQUAL "DRIVER")
    target_link_libraries(${target} PRIVATE fiphost_driver)
    target_link_options(${target} ${_scope} ${TARNOVA_DRIVER_WRAP})
  else()
    target_link_libraries(${target} PRIVATE fiphost_client)
    target_link_options(${target} ${_scope} ${TARNOVA_CLIENT_WRAP})
    if(kind STREQUAL "STATION")
      target_link_options(${target} ${_scope} ${TARNOVA_STATION_WRAP})
    endif()
    if(_scope STREQUAL "INTERFACE")
      target_link_libraries(${target} INTERFACE fiphost_client)
    endif()
  endif()
endfunction()

# The platform layer. On QNX the system headers and libraries serve; on Linux the
# stand-ins under host/ do, and their headers come first on the include path.
#
#   tarnova_platform(<target> CLIENT)   a program or library that opens "/dev/fip"
#   tarnova_platform(<target> DRIVER)   the resource manager (fipdrv) and its tests
function(tarnova_platform target kind)
  if(CMAKE_SYSTEM_NAME STREQUAL "QNX")
    if(kind STREQUAL "DRIVER")
      target_link_libraries(${target} PRIVATE pci)
    endif()
    return()
  endif()
  target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/host/include)
  if(kind STREQUAL "DRIVER")
    if(TARGET fiphost_driver)
      target_link_libraries(${target} PRIVATE fiphost_driver)
    endif()
  else()
    if(TARGET fiphost_client)
      target_link_libraries(${target} PRIVATE fiphost_client)
    endif()
  endif()
endfunction()

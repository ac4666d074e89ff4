# The pkg-config files of the installed tree (cmake/<name>.pc.in). Each names
# the prefix relative to its own folder (prefix=${pcfiledir}/@TARNOVA_PC_UP@),
# so that it stays right wherever the tree is installed
# (cmake --install --prefix ...).
#
#   tarnova_install_pc(<name>)   <build>/<name>.pc, installed in <libdir>/pkgconfig
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "pkg-config files: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative to "
                      "the prefix")
endif()
file(RELATIVE_PATH TARNOVA_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)

function(tarnova_install_pc name)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

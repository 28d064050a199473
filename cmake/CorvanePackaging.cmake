# Installs the headers, corvane.pc for pkg-config and a CMake package, so
# that find_package(Corvane) gives Corvane::corvane (every subsystem) and
# one Corvane::<library> per library made with corvane_library().
# corvane.pc names every library the umbrella target links, so a new
# subsystem joins both by corvane_library() and the umbrella's link line.
# Included once every library target exists.

include(CMakePackageConfigHelpers)

install(DIRECTORY include/corvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ---- pkg-config -------------------------------------------------------------

# Appends to out_var the -l flags of target and of the corvane libraries it
# links, each after every library that needs it, as a static link wants.
function(corvane_pc_link_flags target out_var)
  set(flags ${${out_var}})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND flags "-l${target}")
  endif()
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      corvane_pc_link_flags(${dep} flags)
    endif()
  endforeach()
  # A library needed twice keeps its last place: behind all that need it.
  list(REVERSE flags)
  list(REMOVE_DUPLICATES flags)
  list(REVERSE flags)
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

# The prefix is found from where pkg-config read the file, so that an
# installed tree still works when moved or installed with --prefix; only
# absolute install folders are written as they are.
function(corvane_pc_dir out_var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out_var} "${dir}" PARENT_SCOPE)
  else()
    set(${out_var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(CORVANE_PC_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CORVANE_PC_INSTALL_DIR}")
  set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # lib/pkgconfig is two folders below the prefix, lib/x86_64-linux-gnu/pkgconfig three.
  file(RELATIVE_PATH up "/prefix/${CORVANE_PC_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(CORVANE_PC_PREFIX "\${pcfiledir}/${up}")
endif()
corvane_pc_dir(CORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
corvane_pc_dir(CORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(CORVANE_PC_LIBS "")
corvane_pc_link_flags(corvane CORVANE_PC_LIBS)
list(JOIN CORVANE_PC_LIBS " " CORVANE_PC_LIBS)

configure_file(cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CORVANE_PC_INSTALL_DIR})

# ---- CMake package ----------------------------------------------------------

# Every corvane_library() joins the export set corvane-targets; the umbrella
# joins it here.
install(TARGETS corvane EXPORT corvane-targets)

set(CORVANE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
install(EXPORT corvane-targets NAMESPACE Corvane:: FILE CorvaneTargets.cmake
        DESTINATION ${CORVANE_CMAKE_INSTALL_DIR})
configure_package_config_file(cmake/CorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake ${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
        DESTINATION ${CORVANE_CMAKE_INSTALL_DIR})

# ---- pkg-config for TLS streams over OpenSSL --------------------------------

# Its own file, since corvane.pc must not pull in OpenSSL; it requires
# corvane.pc, whose libraries follow the TLS archives on the link line.
if(TARGET corvane-openssl)
  configure_file(cmake/corvane-openssl.pc.in ${PROJECT_BINARY_DIR}/corvane-openssl.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/corvane-openssl.pc DESTINATION ${CORVANE_PC_INSTALL_DIR})
endif()

# ---- pkg-config for TLS streams over mbed TLS -------------------------------

# The same for mbed TLS, which ships no pkg-config file of its own: its
# three libraries are named directly, and the linker takes all three
# shared or all three static, never a mix.
if(TARGET corvane-mbedtls)
  configure_file(cmake/corvane-mbedtls.pc.in ${PROJECT_BINARY_DIR}/corvane-mbedtls.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/corvane-mbedtls.pc DESTINATION ${CORVANE_PC_INSTALL_DIR})
endif()

# What `cmake --install` puts where, and the helpers that register a
# library, a program or a man page for it (docs/install.md).  Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for Debian's layout (the package does).
#
#   vr_public_library(rx_utils HEADERS rx_utils.h REQUIRES common_utils
#                     DESCRIPTION "...")   a library's shared twin, install, .pc
#   vr_install_programs(vr_rx vr_tx ...)   programs into bin (man page required)
#   vr_install_program(regex NAME virelan-regex [DESTINATION dir])
include(GNUInstallDirs)
find_program(GZIP gzip REQUIRED)

# Debian's Wireshark looks for extcap programs here (with the /usr prefix:
# /usr/lib/<multiarch>/wireshark/extcap).
set(VR_EXTCAP_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/extcap" CACHE STRING
  "where the Wireshark capture program is installed, under the prefix")
# systemd's units: /lib/systemd/system on Debian 12 for the /usr prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vr_unit_dir_default "/lib/systemd/system")
else()
  set(vr_unit_dir_default "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(VR_SYSTEMD_UNIT_DIR "${vr_unit_dir_default}" CACHE PATH "where the systemd units are installed")
# The module's source as DKMS takes it: /usr/src/virelan-<version>.
set(VR_DKMS_SOURCE_DIR "src/virelan-${PROJECT_VERSION}")
# The public headers, in a folder of their own (pkg-config's --cflags
# names it).
set(VR_INCLUDE_SUBDIR "${CMAKE_INSTALL_INCLUDEDIR}/virelan")

# Every installed program, with the name it is installed under; the man
# page check (tests/man) takes the list from here.
set_property(GLOBAL PROPERTY VR_INSTALLED_PROGRAMS "")

# vr_public_library(<static library target> HEADERS <header>...
#                   [REQUIRES <library>...] DESCRIPTION <text>)
# Installs the static library and a shared twin built from the same
# objects (lib<name>.so.<major>, soname versioned by the project), its own
# headers, and <name>.pc, so that an application builds with
# `pkg-config --cflags --libs <name>`.  REQUIRES names the libraries it is
# built on (their .pc files are required by its own).  A section-3 page
# man/<name>.3 is required (tests/man).
function(vr_public_library name)
  cmake_parse_arguments(A "" "DESCRIPTION" "HEADERS;REQUIRES" ${ARGN})
  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}>)
  set_target_properties(${name}_shared PROPERTIES
    OUTPUT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${name}_shared INTERFACE $<TARGET_PROPERTY:${name},INTERFACE_INCLUDE_DIRECTORIES>)
  set(requires "")
  foreach(dep IN LISTS A_REQUIRES)
    target_link_libraries(${name}_shared PUBLIC ${dep}_shared)
    list(APPEND requires ${dep})
  endforeach()
  target_link_libraries(${name}_shared PUBLIC Threads::Threads)
  # Every symbol the library uses is resolved by itself or what it needs
  # (the sanitizers' runtimes come with the programs instead).
  if(NOT VR_SANITIZE AND NOT VR_FUZZ)
    target_link_options(${name}_shared PRIVATE -Wl,--no-undefined)
  endif()
  list(JOIN requires ", " VR_PC_REQUIRES)
  set(VR_PC_NAME ${name})
  set(VR_PC_DESCRIPTION "${A_DESCRIPTION}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)

  install(TARGETS ${name} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(TARGETS ${name}_shared
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(FILES ${A_HEADERS} DESTINATION ${VR_INCLUDE_SUBDIR} COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY VR_PUBLIC_LIBRARIES ${name})
endfunction()

# vr_install_program(<target> [NAME <installed name>] [DESTINATION <dir>])
# Installs a program (into bin unless DESTINATION says otherwise), under
# its own name or NAME.  A man page man/<installed name>.<section> is
# required (tests/man).
function(vr_install_program target)
  cmake_parse_arguments(A "" "NAME;DESTINATION" "" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${target})
  endif()
  if(NOT A_DESTINATION)
    set(A_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  if(output STREQUAL A_NAME)
    install(TARGETS ${target} RUNTIME DESTINATION ${A_DESTINATION} COMPONENT runtime)
  else()
    # install(TARGETS) cannot rename; strip the renamed copy as it would
    # (cmake --install --strip, CPACK_STRIP_FILES).
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${A_DESTINATION} RENAME ${A_NAME} COMPONENT runtime)
    if(IS_ABSOLUTE "${A_DESTINATION}")
      set(dest "${A_DESTINATION}/${A_NAME}")
    else()
      set(dest "\${CMAKE_INSTALL_PREFIX}/${A_DESTINATION}/${A_NAME}")
    endif()
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${dest}\")
endif()" COMPONENT runtime)
  endif()
  set_property(GLOBAL APPEND PROPERTY VR_INSTALLED_PROGRAMS "${target}=${A_NAME}")
endfunction()

# vr_install_programs(<target>...): each into bin under its own name.
function(vr_install_programs)
  foreach(t IN LISTS ARGN)
    vr_install_program(${t})
  endforeach()
endfunction()

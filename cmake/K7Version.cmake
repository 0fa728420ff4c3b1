# Embeds a version block into a program or shared library: a section ".k7ver" that the platform
# layer's file-version calls read back (company, file version, build date and number, description).
#
#   k7_version(<target> DESCRIPTION "text" [VERSION "2.00"])

if(NOT DEFINED K7_BUILD_NUMBER)
  execute_process(COMMAND git rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _k7_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _k7_rc)
  if(NOT _k7_rc EQUAL 0 OR _k7_count STREQUAL "")
    set(_k7_count 0)
  endif()
  set(K7_BUILD_NUMBER ${_k7_count} CACHE STRING "Build number embedded in version blocks")
endif()
string(TIMESTAMP K7_BUILD_DATE "%d.%m.%Y")
set(K7_COMPANY "Varnolt GmbH")
set(K7_DEFAULT_VERSION "1.00")

function(k7_version target)
  cmake_parse_arguments(V "" "DESCRIPTION;VERSION" "" ${ARGN})
  if(NOT V_VERSION)
    set(V_VERSION ${K7_DEFAULT_VERSION})
  endif()
  if(NOT V_DESCRIPTION)
    set(V_DESCRIPTION ${target})
  endif()
  set(K7V_COMPANY ${K7_COMPANY})
  set(K7V_VERSION ${V_VERSION})
  set(K7V_DATE ${K7_BUILD_DATE})
  set(K7V_BUILD ${K7_BUILD_NUMBER})
  set(K7V_DESCRIPTION ${V_DESCRIPTION})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_k7ver.c)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/k7ver.c.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

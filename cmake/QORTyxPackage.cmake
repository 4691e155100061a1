# The Debian package (cpack -G DEB in the build folder): the programs, the
# libraries, the headers and the docs, installed under /usr. Its
# dependencies are the Debian packages of the libraries it links, as
# dpkg-shlibdeps finds them, and those of the libraries the platform loads
# itself on first use (libcurl, libxml2, SQLite), which no file of ours names
# as needed: each is the package that holds the library file, with the
# version its shlibs entry asks for.
set(CPACK_PACKAGE_NAME qortyx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "PLM desktop client integration library, its platform and the qortyx command line")
set(CPACK_PACKAGE_CONTACT "QORTyx maintainers <qortyx@kestrel-works.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gzip: several times faster to make than xz, for a package that is made
# by the tests too.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

find_program(QOR_DPKG_QUERY dpkg-query)
set(_qor_depends "")
get_property(_qor_lazy GLOBAL PROPERTY QOR_LAZY_SYSTEM_LIBRARIES)
if(QOR_DPKG_QUERY)
  foreach(_qor_library ${_qor_lazy})
    get_filename_component(_qor_real ${_qor_library} REALPATH)
    execute_process(COMMAND ${QOR_DPKG_QUERY} -S ${_qor_real}
      OUTPUT_VARIABLE _qor_owner RESULT_VARIABLE _qor_rc ERROR_QUIET)
    if(NOT _qor_rc EQUAL 0 OR NOT _qor_owner MATCHES "^([^:]+(:[a-z0-9]+)?): ")
      message(STATUS "No Debian package holds ${_qor_real}: the package will not name it")
      continue()
    endif()
    set(_qor_package ${CMAKE_MATCH_1})
    # "libcurl 4 libcurl4 (>= 7.88.1)": the entry of the library's soname.
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_qor_real} OUTPUT_VARIABLE _qor_dynamic)
    string(REGEX MATCH "SONAME +([^ \n]+)\\.so\\.([^ \n]+)" _ "${_qor_dynamic}")
    set(_qor_soname "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    execute_process(COMMAND ${QOR_DPKG_QUERY} --control-show ${_qor_package} shlibs
      OUTPUT_VARIABLE _qor_shlibs ERROR_QUIET)
    if(_qor_shlibs MATCHES "(^|\n)${_qor_soname} ([^\n]+)")
      list(APPEND _qor_depends "${CMAKE_MATCH_2}")
    else()
      string(REGEX REPLACE ":.*" "" _qor_name ${_qor_package})
      list(APPEND _qor_depends ${_qor_name})
    endif()
  endforeach()
endif()
list(JOIN _qor_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)

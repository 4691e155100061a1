# Where each kind of file lies, relative to the prefix; the build tree uses
# the same folders under the build folder.
#   QOR_HELPER_DIR      libexec/qortyx: programs that only the platform starts
#   QOR_LIB_TO_HELPERS  from the library folder to QOR_HELPER_DIR (the
#                       platform finds CertUtil and QORBatchServer through it)
foreach(dir BINDIR LIBDIR LIBEXECDIR INCLUDEDIR DATAROOTDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix, "
                        "so that an installed tree can be moved: ${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QOR_HELPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/qortyx)
file(RELATIVE_PATH QOR_LIB_TO_HELPERS /${CMAKE_INSTALL_LIBDIR} /${QOR_HELPER_DIR})
file(RELATIVE_PATH _qor_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _qor_helpers_to_lib /${QOR_HELPER_DIR} /${CMAKE_INSTALL_LIBDIR})

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_BINDIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(QOR_HELPER_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${QOR_HELPER_DIR})

# Run paths relative to the file itself, so that both trees can be moved.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_BUILD_RPATH "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
set(CMAKE_INSTALL_RPATH "$ORIGIN/${_qor_bin_to_lib}")

# qor_helper_program(TARGET): TARGET is a program that only the platform
# starts; it is built into and installed in libexec/qortyx/.
function(qor_helper_program target)
  # A copy that an older build left in bin/ would hide a path that is wrong.
  file(REMOVE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${QOR_HELPER_OUTPUT_DIRECTORY}
    INSTALL_RPATH "$ORIGIN/${_qor_helpers_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${QOR_HELPER_DIR})
endfunction()

# qor_shared_library(TARGET): a shared library of ours, found by the others
# beside it.
function(qor_shared_library target)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
endfunction()

# Installation: lib/ (the two shared libraries), bin/ (the executables),
# include/ (the exported headers) with include/platform/ (the platform
# headers they include), and a CMake package, so that another module does
#   find_package(QORTyx REQUIRED)
#   target_link_libraries(module PRIVATE QORTyx::QORTyx)
include(CMakePackageConfigHelpers)

install(TARGETS QORTyx QORPlatform EXPORT QORTyxTargets
  LIBRARY DESTINATION lib
  ARCHIVE DESTINATION lib
  RUNTIME DESTINATION bin)
foreach(tool qortyx CertUtil QORBatchServer qor-storage-service)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

# The headers a caller needs: the exported ones and every header of ours
# that they include, followed to the end. The scan runs at configure time and
# again whenever a scanned header changes.
set(_qor_pending ${PROJECT_SOURCE_DIR}/include/QORTyxHelper.h
                 ${PROJECT_SOURCE_DIR}/include/QORTyxMappingAccess.h)
set(_qor_public_headers ${_qor_pending})
set(_qor_platform_headers "")
while(_qor_pending)
  list(POP_FRONT _qor_pending _qor_header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qor_header})
  file(STRINGS ${_qor_header} _qor_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_qor_line IN LISTS _qor_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _qor_name "${_qor_line}")
    foreach(_qor_dir ${PROJECT_SOURCE_DIR}/include ${QOR_PLATFORM_INCLUDE_DIRS})
      set(_qor_candidate ${_qor_dir}/${_qor_name})
      if(EXISTS ${_qor_candidate})
        if(NOT _qor_candidate IN_LIST _qor_public_headers AND
           NOT _qor_candidate IN_LIST _qor_platform_headers)
          if(_qor_dir STREQUAL "${PROJECT_SOURCE_DIR}/include")
            list(APPEND _qor_public_headers ${_qor_candidate})
          else()
            list(APPEND _qor_platform_headers ${_qor_candidate})
          endif()
          list(APPEND _qor_pending ${_qor_candidate})
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
install(FILES ${_qor_public_headers} DESTINATION include)
install(FILES ${_qor_platform_headers} DESTINATION include/platform)

install(EXPORT QORTyxTargets NAMESPACE QORTyx:: DESTINATION lib/cmake/QORTyx)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QORTyxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QORTyxConfig.cmake INSTALL_DESTINATION lib/cmake/QORTyx)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QORTyxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QORTyxConfig.cmake
              ${PROJECT_BINARY_DIR}/QORTyxConfigVersion.cmake
        DESTINATION lib/cmake/QORTyx)

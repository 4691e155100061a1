# Installation (GNUInstallDirs):
#   lib/                    libQORTyx, libQORPlatform (and the platform's modules)
#   bin/                    qortyx, qor-storage-service
#   libexec/qortyx/         CertUtil, QORBatchServer (started by the platform only)
#   include/QORTyx/         the headers a caller needs: the exported ones, and
#                           each platform header in its folder (plm/QORPLMID.h)
#   lib/cmake/QORTyx/       the CMake package: find_package(QORTyx) gives QORTyx::QORTyx
#   lib/pkgconfig/qortyx.pc the same for pkg-config
#   share/doc/QORTyx/       LICENSE
include(CMakePackageConfigHelpers)
set(QOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/QORTyx)
set(QOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QORTyx)

install(TARGETS QORTyx QORPlatform EXPORT QORTyxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${QOR_INSTALL_INCLUDEDIR})
# The platform's modules: loaded by the platform from its own folder.
install(TARGETS ${QOR_PLATFORM_MODULE_TARGETS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  NAMELINK_SKIP)
foreach(tool qortyx qor-storage-service)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The headers a caller needs to call every exported operation and to use
# what it gives back: the exported headers, the headers of the types in the
# operations' signatures, and every header of ours that these include,
# followed to the end. Nothing else of the platform is installed. The
# exported headers lie in include/QORTyx/, each platform header in its
# folder below it (include/QORTyx/plm/QORPLMID.h), as in platform/, so that
# the includes read the same in both trees. The scan runs at configure time
# and again whenever a scanned header changes.
set(_qor_pending
  ${PROJECT_SOURCE_DIR}/include/QORTyxHelper.h
  ${PROJECT_SOURCE_DIR}/include/QORTyxMappingAccess.h
  ${PROJECT_SOURCE_DIR}/platform/plm/QORPLMID.h          # QORPLMID and its list, QORIAdpPLMIdentificator
  ${PROJECT_SOURCE_DIR}/platform/plm/QORIPLMComponent.h  # QORIPLMComponent
  ${PROJECT_SOURCE_DIR}/platform/plm/QOROmbLifeCycleRootsBag.h)  # the roots bag
set(QOR_CALLER_HEADERS ${_qor_pending})
while(_qor_pending)
  list(POP_FRONT _qor_pending _qor_header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qor_header})
  file(STRINGS ${_qor_header} _qor_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_qor_line IN LISTS _qor_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _qor_name "${_qor_line}")
    foreach(_qor_dir ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform)
      set(_qor_candidate ${_qor_dir}/${_qor_name})
      if(EXISTS ${_qor_candidate})
        if(NOT _qor_candidate IN_LIST QOR_CALLER_HEADERS)
          list(APPEND QOR_CALLER_HEADERS ${_qor_candidate})
          list(APPEND _qor_pending ${_qor_candidate})
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
set(_qor_platform ${PROJECT_SOURCE_DIR}/platform)
foreach(_qor_header ${QOR_CALLER_HEADERS})
  set(_qor_folder "")
  cmake_path(IS_PREFIX _qor_platform ${_qor_header} _qor_of_platform)
  if(_qor_of_platform)
    cmake_path(RELATIVE_PATH _qor_header BASE_DIRECTORY ${_qor_platform} OUTPUT_VARIABLE _qor_rel)
    cmake_path(GET _qor_rel PARENT_PATH _qor_folder)
  endif()
  install(FILES ${_qor_header} DESTINATION ${QOR_INSTALL_INCLUDEDIR}/${_qor_folder})
endforeach()

install(EXPORT QORTyxTargets NAMESPACE QORTyx:: DESTINATION ${QOR_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QORTyxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QORTyxConfig.cmake INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QORTyxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QORTyxConfig.cmake
              ${PROJECT_BINARY_DIR}/QORTyxConfigVersion.cmake
        DESTINATION ${QOR_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own folder, so that the
# installed tree can be moved (and "cmake --install --prefix" holds).
file(RELATIVE_PATH QOR_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QOR_PC_TO_PREFIX "${QOR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qortyx.pc.in ${PROJECT_BINARY_DIR}/qortyx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qortyx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The docs: the licence, the README and docs/ (the JSON Schemas of qortyx's
# output among them); the manual page and the bash completion are installed
# with qortyx (tools/qortyx).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

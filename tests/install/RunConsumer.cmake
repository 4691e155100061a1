# cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DGENERATOR=... -DLIBDIR=... -DHELPER_DIR=...
#       -DINCLUDE_DIR=... [-DCONSUMER_FLAGS=...] -P RunConsumer.cmake
execute_process(COMMAND mktemp -d /tmp/qortyx-install.XXXXXX
                OUTPUT_VARIABLE WORK OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make a temporary folder")
endif()
set(PREFIX ${WORK}/prefix)

macro(fail what)
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "${what}")
endmacro()

macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endmacro()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

foreach(f ${LIBDIR}/libQORTyx.so ${LIBDIR}/libQORPlatform.so bin/qortyx
          ${HELPER_DIR}/CertUtil ${HELPER_DIR}/QORBatchServer ${INCLUDE_DIR}/QORTyxHelper.h
          ${INCLUDE_DIR}/QORTyxMappingAccess.h ${INCLUDE_DIR}/QORUnicodeString.h
          ${INCLUDE_DIR}/QORHttpClient.h ${INCLUDE_DIR}/QORPLMID.h
          ${LIBDIR}/cmake/QORTyx/QORTyxConfig.cmake ${LIBDIR}/cmake/QORTyx/QORTyxConfigVersion.cmake
          ${LIBDIR}/cmake/QORTyx/QORTyxTargets.cmake ${LIBDIR}/pkgconfig/qortyx.pc)
  if(NOT EXISTS ${PREFIX}/${f})
    fail("not installed: ${f}")
  endif()
endforeach()
# Only the exported headers and what they include: no implementation header.
file(GLOB_RECURSE installed_sources ${PREFIX}/include/*.cpp)
if(installed_sources)
  fail("sources installed: ${installed_sources}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/build)

file(WRITE ${WORK}/data/part.stp "x")
run(${WORK}/build/consumer ${WORK}/data)
if(NOT out STREQUAL "file: ${WORK}/data/part.stp\nstatus: 9\ntrace: OrvaneIntegration\n")
  fail("consumer printed:\n${out}")
endif()

# The installed command line finds its libraries from where it lies.
run(${PREFIX}/bin/qortyx find-file ${WORK}/data .STP)
if(NOT out STREQUAL "file: ${WORK}/data/part.stp\nresult: 0x00000000\n")
  fail("installed qortyx printed:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK})

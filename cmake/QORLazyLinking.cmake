# Lazy linking: a program or library that links a shared library "lazily"
# does not load it at start; the library is loaded (dlopen) on the first call
# of one of its functions, so that each program loads only what the commands
# it runs use. Calls go through a generated table (one jump once bound); only
# functions can be reached this way: a variable of a lazily linked library
# fails to link (a variable that holds a function can be named in
# FUNCTION_POINTERS).
#
#   qor_lazy_library(NAME
#     FILE path | TARGET target       the library file, or a library of ours
#     [SONAME name]                   what dlopen opens (FILE's, by default)
#     [PLATFORM_MODULE]               a module beside libQORPlatform, opened
#                                     from there (QORLoadPlatformModule)
#     [FUNCTION_POINTERS names...])
#   qor_lazy_link(TARGET NAME...)     links TARGET lazily with each NAME
#
# A library that cannot be loaded at the first call of one of its functions
# ends the process, as the loader does at start for a missing library. Code
# of TARGET that would rather fail its call asks first: TARGET is compiled
# with QOR_LAZY_<NAME> defined, and QORLazyLoad_<NAME>(&why) (declare it
# "bool QORLazyLoad_<NAME>(std::string* error);") loads the library or gives
# false with the loader's reason (see QORLazyStubs.cmake).
#
# On a processor other than x86-64, qor_lazy_link links the library directly
# (and defines nothing: the library is then loaded with TARGET).
set(QOR_LAZY_STUBS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QORLazyStubs.cmake)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QOR_LAZY_LINKING ON)
else()
  set(QOR_LAZY_LINKING OFF)
endif()

function(qor_lazy_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PLATFORM_MODULE" "FILE;TARGET;SONAME"
                        "FUNCTION_POINTERS")
  if(ARG_TARGET)
    set(file $<TARGET_FILE:${ARG_TARGET}>)
    set(depends ${ARG_TARGET})
    if(NOT ARG_SONAME)
      set(ARG_SONAME $<TARGET_SONAME_FILE_NAME:${ARG_TARGET}>)
    endif()
    set(direct ${ARG_TARGET})
  else()
    get_filename_component(file ${ARG_FILE} REALPATH)
    set(depends ${file})
    if(NOT ARG_SONAME)
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dynamic)
      if(NOT dynamic MATCHES "SONAME +([^ \n]+)")
        message(FATAL_ERROR "${file} has no SONAME")
      endif()
      set(ARG_SONAME ${CMAKE_MATCH_1})
    endif()
    set(direct ${ARG_FILE})
    # A library of the system that no file of ours names as needed: the
    # Debian package depends on it by name (cmake/QORTyxPackage.cmake).
    set_property(GLOBAL APPEND PROPERTY QOR_LAZY_SYSTEM_LIBRARIES ${file})
  endif()
  set_property(GLOBAL PROPERTY QOR_LAZY_${name}_DIRECT ${direct})
  if(NOT QOR_LAZY_LINKING)
    return()
  endif()
  if(ARG_PLATFORM_MODULE)
    set(load -DPLATFORM_MODULE=${ARG_SONAME})
  else()
    set(load -DSONAME=${ARG_SONAME})
  endif()
  string(MAKE_C_IDENTIFIER ${name} id)
  set(out ${PROJECT_BINARY_DIR}/lazy/QORLazy_${id}.cpp)
  string(REPLACE ";" "\\;" pointers "${ARG_FUNCTION_POINTERS}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=${file} -DID=${id} -DOUTPUT=${out}
            ${load} "-DFUNCTION_POINTERS=${pointers}" -P ${QOR_LAZY_STUBS_SCRIPT}
    DEPENDS ${depends} ${QOR_LAZY_STUBS_SCRIPT}
    COMMENT "Lazy bindings of ${name}"
    VERBATIM)
  add_library(QORLazy_${id} OBJECT ${out})
  set_target_properties(QORLazy_${id} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(QORLazy_${id} PUBLIC ${CMAKE_DL_LIBS} PRIVATE QORWarnings)
endfunction()

function(qor_lazy_link target)
  foreach(name ${ARGN})
    string(MAKE_C_IDENTIFIER ${name} id)
    if(QOR_LAZY_LINKING)
      target_link_libraries(${target} PRIVATE QORLazy_${id})
      target_compile_definitions(${target} PRIVATE QOR_LAZY_${id})
    else()
      get_property(direct GLOBAL PROPERTY QOR_LAZY_${name}_DIRECT)
      target_link_libraries(${target} PRIVATE ${direct})
    endif()
  endforeach()
endfunction()

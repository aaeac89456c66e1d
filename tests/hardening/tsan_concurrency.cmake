# SPDX-License-Identifier: MIT
# Builds the concurrency test with ThreadSanitizer in a build tree of its own and
# runs it:  cmake -DSOURCE_DIR=<repo> -DBUILD_DIR=<dir> [-DGENERATOR=Ninja] [-DCOMPILER=clang++]
#                 -P tsan_concurrency.cmake
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
set(compiler_args)
if(COMPILER)
  set(compiler_args -DCMAKE_CXX_COMPILER=${COMPILER})
  if(COMPILER MATCHES "clang")
    list(APPEND compiler_args -DCMAKE_C_COMPILER=clang)
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEB_TSAN=ON ${compiler_args}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "configuring the ThreadSanitizer build in ${BUILD_DIR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target hardening_concurrency
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "building hardening_concurrency with ThreadSanitizer failed")
endif()
set(ENV{TSAN_OPTIONS} "halt_on_error=1:exitcode=66")
execute_process(COMMAND ${BUILD_DIR}/tests/hardening/hardening_concurrency RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "hardening_concurrency under ThreadSanitizer failed (${rc})")
endif()

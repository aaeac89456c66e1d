# SPDX-License-Identifier: MIT
# Everything `cmake --install` puts in place. Every destination is relative to
# the prefix given at install time and nothing installed records an absolute
# path, so the tree works under any prefix and keeps working when moved whole:
# jisconv finds the module from its own location, the package files work out
# the prefix from theirs.
#
#   bin/jisconv
#   <libdir>/qeb-iconv/ISO-2022-JP-2004_TO_UTF-16.so, ISO-2022-JP-2004_TO_UTF-8.so,
#                      UTF-16_TO_ISO-2022-JP-2004.so, UTF-8_TO_ISO-2022-JP-2004.so   (QEB_MODULE_DIR)
#   <libdir>/qeb-iconv/gconv/QEB-ISO-2022-JP-2004.so, gconv-modules   (QEB_GCONV_DIR)
#   <libdir>/libqeb_loader.a
#   include/qeb-iconv/qeb_iconv_common.h, loader.h
#   <libdir>/pkgconfig/qeb-iconv.pc
#   <libdir>/cmake/qeb-iconv/qeb-iconvConfig.cmake, ...ConfigVersion.cmake, ...Targets*.cmake
#   share/man/man1/jisconv.1
include(CMakePackageConfigHelpers)

set(QEB_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/qeb-iconv")
set(QEB_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(QEB_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qeb-iconv")
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_MANDIR
            QEB_MODULE_DIR QEB_GCONV_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} (${${dir}}) must be relative to the install prefix")
  endif()
endforeach()

# The public header: the family's, installed beside the loader's.
set(QEB_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/src/family/qeb_iconv_common.h)

# Every module the build puts in its module directory, wherever it is defined:
# a new module is installed (and packaged) without a line here.
function(qeb_collect_modules dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(outdir ${t} LIBRARY_OUTPUT_DIRECTORY)
    if(type STREQUAL "MODULE_LIBRARY" AND outdir STREQUAL "${CMAKE_BINARY_DIR}/modules")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qeb_collect_modules(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
qeb_collect_modules(${PROJECT_SOURCE_DIR} QEB_INSTALLED_MODULES)
install(TARGETS ${QEB_INSTALLED_MODULES} LIBRARY DESTINATION ${QEB_MODULE_DIR})
install(FILES ${QEB_PUBLIC_HEADER} DESTINATION ${QEB_INSTALL_INCLUDEDIR})

if(TARGET jisconv)
  install(TARGETS jisconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/host/jisconv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(TARGET qeb_loader)
  install(TARGETS qeb_loader EXPORT qeb-iconv
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/host/loader.h DESTINATION ${QEB_INSTALL_INCLUDEDIR})
  install(EXPORT qeb-iconv NAMESPACE qeb-iconv:: FILE qeb-iconvTargets.cmake
          DESTINATION ${QEB_INSTALL_CMAKEDIR})
endif()

# Side by side: GCONV_PATH=<prefix>/${QEB_GCONV_DIR} works as it is, and the
# same gconv-modules file registers the bridge system-wide (README).
if(TARGET qeb_gconv)
  install(TARGETS qeb_gconv LIBRARY DESTINATION ${QEB_GCONV_DIR})
  install(FILES ${CMAKE_BINARY_DIR}/gconv/gconv-modules DESTINATION ${QEB_GCONV_DIR})
endif()

# The package files hold directories relative to their own location only.
set(QEB_DEFAULT_MODULE_FILE "ISO-2022-JP-2004_TO_UTF-16.so")
# One variable per installed module, named by what it converts.
foreach(pair qeb_module:DECODE_UTF16 qeb_utf8_module:DECODE_UTF8
             qeb_utf16_encoder_module:ENCODE_UTF16 qeb_utf8_encoder_module:ENCODE_UTF8)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 target)
  list(GET pair 1 role)
  get_target_property(name ${target} OUTPUT_NAME)
  set(QEB_MODULE_FILE_${role} "${name}${CMAKE_SHARED_MODULE_SUFFIX}")
endforeach()
file(RELATIVE_PATH QEB_PC_TO_PREFIX "/${QEB_INSTALL_PKGCONFIGDIR}" "/")
string(REGEX REPLACE "/$" "" QEB_PC_TO_PREFIX "${QEB_PC_TO_PREFIX}")
set(QEB_LINK_LIBS "")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND QEB_LINK_LIBS " -l${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qeb-iconv.pc.in ${CMAKE_BINARY_DIR}/package/qeb-iconv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/qeb-iconv.pc DESTINATION ${QEB_INSTALL_PKGCONFIGDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qeb-iconvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/qeb-iconvConfig.cmake
  INSTALL_DESTINATION ${QEB_INSTALL_CMAKEDIR}
  PATH_VARS QEB_INSTALL_INCLUDEDIR QEB_MODULE_DIR QEB_GCONV_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/qeb-iconvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/qeb-iconvConfig.cmake
              ${CMAKE_BINARY_DIR}/package/qeb-iconvConfigVersion.cmake
        DESTINATION ${QEB_INSTALL_CMAKEDIR})

# What `cmake --install` puts under the prefix: the transport's headers, its
# two static libraries and zunpeer; a CMake package (find_package(zunrpctcp)
# gives zunrpctcp::zunrpctcp and zunrpctcp::platform) and a pkg-config file
# (zunrpctcp.pc).
include(CMakePackageConfigHelpers)

set(ZUN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zunrpctcp)

# The public headers: zuntcpxport.h, the contract, with what it includes,
# and the environment settings it names. The internal ones (the direct
# paths, the value table, the trace, the UTF-16 encoder, the system call
# table...) are not installed.
set(ZUN_PUBLIC_HEADERS
  platform/gvtfd.h
  platform/gvtiorc.h
  platform/gvtnet.h
  platform/gvtserializer.h
  platform/gvtsocketstream.h
  platform/gvtstreambase.h
  platform/gvtstring.h
  platform/gvttime.h
  platform/xexceptions.h
  platform/xobject.h
  platform/xstring.h
  zun/zunrpctcp/rpctcpsrc/zunrpcserializer.h
  zun/zunrpctcp/rpctcpsrc/zunrpcsettings.h
  zun/zunrpctcp/rpctcpsrc/zunrpctls.h
  zun/zunrpctcp/rpctcpsrc/zunrpcxportbase.h
  zun/zunrpctcp/rpctcpsrc/zuntcpxport.h)
list(TRANSFORM ZUN_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${ZUN_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zunrpctcp)

install(TARGETS zunplatform zunrpctcp EXPORT zunrpctcpTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zunpeer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT zunrpctcpTargets NAMESPACE zunrpctcp:: DESTINATION ${ZUN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zunrpctcpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zunrpctcpConfig.cmake
  INSTALL_DESTINATION ${ZUN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zunrpctcpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zunrpctcpConfig.cmake ${PROJECT_BINARY_DIR}/zunrpctcpConfigVersion.cmake
  DESTINATION ${ZUN_CMAKE_DIR})

# The prefix as the path from the .pc file up, so that the installed tree
# can move (cmake --install --prefix chooses it after configuring).
set(ZUN_PC_UP "..")
string(REPLACE "/" ";" ZUN_LIBDIR_PARTS "${CMAKE_INSTALL_LIBDIR}")
foreach(part IN LISTS ZUN_LIBDIR_PARTS)
  string(APPEND ZUN_PC_UP "/..")
endforeach()
# The system libraries the platform library links beside the C library
# (platform/CMakeLists.txt), for the pkg-config file's link line.
get_target_property(ZUN_PLATFORM_LIBS zunplatform INTERFACE_LINK_LIBRARIES)
set(ZUN_PC_SYSTEM_LIBS "")
foreach(lib IN LISTS ZUN_PLATFORM_LIBS)
  if(lib)
    string(APPEND ZUN_PC_SYSTEM_LIBS " -l${lib}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zunrpctcp.pc.in ${PROJECT_BINARY_DIR}/zunrpctcp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zunrpctcp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

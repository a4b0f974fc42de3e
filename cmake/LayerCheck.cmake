# Makes the layers hold: a wrong include or a wrong link fails the build.
#
# Includes: cmake/CheckIncludes.cmake reads every source under Sources/ and refuses a quoted
# include that reaches a layer the file's own layer may not see.
#
# Links: each layer is linked once more as a shared library with --no-undefined against the
# layers below it only, so that a call into a layer it must not use fails to link. Skipped
# under sanitizers, whose runtimes only programs carry.

file(GLOB_RECURSE VX_LAYER_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Sources/*.hpp ${PROJECT_SOURCE_DIR}/Sources/*.cpp)
set(VX_INCLUDE_STAMP ${CMAKE_BINARY_DIR}/include-layers.stamp)
add_custom_command(OUTPUT ${VX_INCLUDE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/Sources -P ${VX_CMAKE_DIR}/CheckIncludes.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${VX_INCLUDE_STAMP}
  DEPENDS ${VX_LAYER_SOURCES} ${VX_CMAKE_DIR}/CheckIncludes.cmake
  COMMENT "Checking the includes of every layer" VERBATIM)
add_custom_target(vx_include_layers ALL DEPENDS ${VX_INCLUDE_STAMP})

function(vx_link_check layer)
  if(VX_SANITIZE OR VX_FUZZ OR NOT TARGET ${layer})
    return()
  endif()
  # A layer not built yet (an empty one) is left out of those below it.
  set(below)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      list(APPEND below ${dep})
    endif()
  endforeach()
  add_library(${layer}_linkcheck SHARED $<TARGET_OBJECTS:${layer}>)
  target_link_libraries(${layer}_linkcheck PRIVATE ${below})
  target_link_options(${layer}_linkcheck PRIVATE -Wl,--no-undefined)
endfunction()

vx_link_check(VXFoundation OpenSSL::Crypto Threads::Threads)
vx_link_check(VXPlatform VXFoundation PkgConfig::VXJSON)
vx_link_check(VXShared VXPlatform PkgConfig::VXUTF8 OpenSSL::Crypto)
vx_link_check(VXSim VXPlatform)
vx_link_check(VXPlatformLinux VXPlatform OpenSSL::SSL OpenSSL::Crypto PkgConfig::VXMEDIA)
vx_link_check(VXPlatformX11 VXPlatform PkgConfig::VXX11 PkgConfig::VXUTF8 OpenSSL::Crypto Threads::Threads)
vx_link_check(VXVirtualDisplay VXShared)
vx_link_check(VXHostCore VXVirtualDisplay VXShared)

# Windows builds have no Boost or GoogleTest packages for MinGW: Boost.JSON and Boost.URL are used
# header-only from the build machine's Boost headers (compiled once, in launcher_boost), and
# GoogleTest is built from Debian's sources.
set(LAUNCHER_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers used for the Windows build")
set(_boost_dir ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${_boost_dir})
file(CREATE_LINK ${LAUNCHER_BOOST_HEADERS} ${_boost_dir}/boost SYMBOLIC)

add_library(launcher_boost STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_sources.cpp)
target_include_directories(launcher_boost SYSTEM PUBLIC ${_boost_dir})
# BOOST_SYSTEM_USE_UTF8: Asio's system errors worded in UTF-8 like the launcher's own, not in the
# ANSI code page.
target_compile_definitions(launcher_boost PUBLIC BOOST_ALL_NO_LIB _WIN32_WINNT=0x0A00 BOOST_SYSTEM_USE_UTF8)
foreach(lib json url headers)
  if(NOT TARGET Boost::${lib})
    add_library(Boost::${lib} ALIAS launcher_boost)
  endif()
endforeach()

# zlib: the static library, like the C and C++ runtimes.
set(ZLIB_USE_STATIC_LIBS ON)

if(LAUNCHER_BUILD_TESTS)
  set(LAUNCHER_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${LAUNCHER_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

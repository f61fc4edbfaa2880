# Defines murmly_loopback_server, the target to link for LoopbackServer.hpp. A test folder uses it as
#   include(${PROJECT_SOURCE_DIR}/tests/support/LoopbackServer.cmake)
#   murmly_test_suite(<name> LIBS <libraries> murmly_loopback_server)
include_guard(GLOBAL)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(murmly_loopback_server INTERFACE)
target_link_libraries(murmly_loopback_server INTERFACE PkgConfig::HTTPLIB Threads::Threads)
target_include_directories(murmly_loopback_server INTERFACE ${PROJECT_SOURCE_DIR})

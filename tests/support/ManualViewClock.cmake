# Defines murmly_manual_view_clock, the target to link for ManualViewClock.hpp. A test folder uses it as
#   include(${PROJECT_SOURCE_DIR}/tests/support/ManualViewClock.cmake)
#   murmly_test_suite(<name> LIBS <libraries> murmly_manual_view_clock)
include_guard(GLOBAL)
add_library(murmly_manual_view_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/ManualViewClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ManualViewClock.hpp)
target_link_libraries(murmly_manual_view_clock PUBLIC murmly_core)
target_include_directories(murmly_manual_view_clock PUBLIC ${PROJECT_SOURCE_DIR})

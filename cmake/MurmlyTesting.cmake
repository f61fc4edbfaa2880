# murmly_test_suite(<name> [KERNELS] [LIBS <libraries>...])
# Builds the *Tests.cpp files of the current folder into up to three executables by label:
#   <name>_unit         files ending in Tests.cpp            (label unit: fast, no services)
#   <name>_integration  files ending in IntegrationTests.cpp (label integration: Xvfb, PulseAudio,
#                       a session D-Bus or a loopback server)
#   <name>_slow         files ending in SlowTests.cpp        (label slow)
#   <name>_sway         files ending in SwayTests.cpp        (label sway: the Sway desktop of
#                       tools/with-desktop.sh --desktop=sway)
# KERNELS adds the label kernels to the unit and slow tests: suites whose results run through
# kernels chosen by processor features, which the test command runs once more under an ISA cap.
# Extra sources (helpers, fakes) are the other .cpp files of the folder; they join every executable.
# Each executable is a unity build (see murmly_unity_build in MurmlyLibrary.cmake): helpers at file
# scope need names that no other test file of the folder uses.
function(murmly_test_suite name)
  cmake_parse_arguments(ARG "KERNELS" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(unit "")
  set(integration "")
  set(slow "")
  set(sway "")
  set(support "")
  foreach(f IN LISTS all)
    if(f MATCHES "SwayTests\\.cpp$")
      list(APPEND sway ${f})
    elseif(f MATCHES "IntegrationTests\\.cpp$")
      list(APPEND integration ${f})
    elseif(f MATCHES "SlowTests\\.cpp$")
      list(APPEND slow ${f})
    elseif(f MATCHES "Tests\\.cpp$")
      list(APPEND unit ${f})
    else()
      list(APPEND support ${f})
    endif()
  endforeach()
  foreach(label IN ITEMS unit integration slow sway)
    if(${label})
      set(exe ${name}_${label})
      add_executable(${exe} ${${label}} ${support})
      target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
      target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      target_compile_definitions(${exe} PRIVATE
        MURMLY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        MURMLY_TEST_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
        MURMLY_SHARED_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures"
        MURMLY_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label})
      if(ARG_KERNELS AND (label STREQUAL "unit" OR label STREQUAL "slow"))
        # The discovered tests get their second label once the discovery has listed them (a list
        # value does not pass through the discovery's properties whole).
        set(relabel ${CMAKE_CURRENT_BINARY_DIR}/${exe}_kernels.cmake)
        file(WRITE ${relabel}
          "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${label};kernels\")\nendif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relabel})
      endif()
      murmly_unity_build(${exe})
    endif()
  endforeach()
endfunction()

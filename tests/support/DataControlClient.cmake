# Defines murmly_data_control_client, the target to link for DataControlClient.hpp and
# DataControlOwner.hpp. A test folder uses it as
#   include(${PROJECT_SOURCE_DIR}/tests/support/DataControlClient.cmake)
#   murmly_test_suite(<name> LIBS <libraries> murmly_data_control_client)
include_guard(GLOBAL)
add_library(murmly_data_control_client INTERFACE)
target_link_libraries(murmly_data_control_client INTERFACE platform_input)
# The protocol's generated client header, for tests that own the clipboard in ways of their own.
target_include_directories(murmly_data_control_client INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/Platform/Input)

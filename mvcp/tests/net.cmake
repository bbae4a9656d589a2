# Socket tests of the client and the requests (tests/net_*_test.cpp), one
# binary each, mvcp_net_<name>. They send to 255.255.255.255, so they run only
# inside scripts/netns-run (scripts/test starts ctest there). net_sim and
# net_sim_* talk to the simulated modem and link it with the catalogue.
file(GLOB QBX_MVCP_NET_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/net_*_test.cpp)
foreach(test_source ${QBX_MVCP_NET_TESTS})
  get_filename_component(test_stem ${test_source} NAME_WE)
  string(REGEX REPLACE "_test$" "" test_stem ${test_stem})
  set(test_libs qbx_mvcp Qt6::Network qbx_private_network)
  if(test_stem MATCHES "^net_sim(_|$)")
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/sim/CMakeLists.txt)
      continue()
    endif()
    list(APPEND test_libs qbx_sim_core qbx_catalogue)
  endif()
  qbx_add_test(mvcp_${test_stem} SOURCES ${test_source} LIBS ${test_libs} LABELS net)
endforeach()

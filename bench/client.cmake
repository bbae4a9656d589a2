# The MVCP client: round trips of the light poll against qbxsim beside a raw
# UDP ping-pong (client_roundtrip_bench), and the CPU time of a synchronous
# wait (client_get_timeout_cpu, run by get_timeout_cpu.sh). Both broadcast:
# run them under scripts/netns-run (client_roundtrip.sh, get_timeout_cpu.sh).
if(QBX_BENCH)
  add_executable(client_get_timeout_cpu ${CMAKE_CURRENT_LIST_DIR}/client_get_timeout_cpu.cpp)
  target_link_libraries(client_get_timeout_cpu PRIVATE qbx_mvcp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/sim/CMakeLists.txt)
    qbx_add_bench(client_roundtrip_bench
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_roundtrip_bench.cpp
      LIBS qbx_mvcp qbx_sim_core qbx_catalogue Qt6::Network)
  endif()
endif()

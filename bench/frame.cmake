# Frame layer: cell framing and de-framing beside memcpy of the same bytes,
# the whole send and receive path through the emulated stack, and receive
# throughput with the simulated bus paced at USB full speed (virtual time).
qbx_add_bench(frame_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp
  LIBS qbx_driver qbx_driver_emu qbx_sim_usb)
if(TARGET frame_bench)
  # The bench replaces operator new/delete with counting ones over malloc;
  # GCC cannot see that they pair up once they are inlined.
  target_compile_options(frame_bench PRIVATE -Wno-mismatched-new-delete)
endif()

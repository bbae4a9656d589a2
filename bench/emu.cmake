# Cost of the emulated kernel and USB stack itself: scheduler events and
# bulk-read round trips through IRPs, URBs and the modem function.
if(NOT TARGET emu_usb_stack_bench)
  qbx_add_bench(emu_usb_stack_bench
    SOURCES ${PROJECT_SOURCE_DIR}/bench/emu_usb_stack_bench.cpp
    LIBS qbx_sim_usb qbx_driver_emu)
endif()

# USB device layer: bulk-in delivery (twenty reads completing in shuffled
# order, the receive ring, the DPC and the hand-over to the frame layer)
# beside memcpy of the same bytes, with heap and pool allocations per frame.
qbx_add_bench(usb_bulk_in_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_bulk_in_bench.cpp
  LIBS qbx_driver qbx_driver_emu qbx_sim_usb)
if(TARGET usb_bulk_in_bench)
  # Counting operator new/delete over malloc; GCC cannot pair them once inlined.
  target_compile_options(usb_bulk_in_bench PRIVATE -Wno-mismatched-new-delete)
endif()

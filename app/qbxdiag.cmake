# qbxdiag: the windows and the start-up sequence as the library qbx_app (so
# tests can drive them in-process), and the program itself as a thin main().

find_package(Qt6 REQUIRED COMPONENTS Widgets)

file(GLOB QBX_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(REMOVE_ITEM QBX_APP_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qbxdiag_main.cpp)

add_library(qbx_app STATIC ${QBX_APP_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/resources/qbxdiag.qrc)
set_target_properties(qbx_app PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(qbx_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qbx_app PUBLIC qbx_mvcp qbx_catalogue qbx_platform Qt6::Widgets)

add_executable(qbxdiag ${CMAKE_CURRENT_SOURCE_DIR}/qbxdiag_main.cpp)
target_link_libraries(qbxdiag PRIVATE qbx_app)

# Tests: one binary per app/tests/*_test.cpp. Those that talk to a modem use
# the simulated one in-process, so they exist once sim/ does.
if(QBX_TESTS)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  file(GLOB QBX_APP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(QBX_APP_HAVE_SIM FALSE)
  if(EXISTS ${PROJECT_SOURCE_DIR}/sim/CMakeLists.txt)
    set(QBX_APP_HAVE_SIM TRUE)
  endif()
  foreach(test_source ${QBX_APP_TESTS})
    get_filename_component(test_name ${test_source} NAME_WE)
    file(READ ${test_source} test_text)
    string(FIND "${test_text}" "sim/" uses_sim)
    if(NOT uses_sim EQUAL -1 AND NOT QBX_APP_HAVE_SIM)
      continue()
    endif()
    set(libs qbx_app Qt6::Test qbx_private_network)
    if(NOT uses_sim EQUAL -1)
      list(APPEND libs qbx_sim_core)
    endif()
    qbx_add_test(app_${test_name} SOURCES ${test_source} LIBS ${libs})
    set_target_properties(app_${test_name} PROPERTIES AUTOMOC ON)
    # Tests that run the program itself find it here.
    target_compile_definitions(app_${test_name} PRIVATE QBXDIAG_EXECUTABLE="$<TARGET_FILE:qbxdiag>")
    add_dependencies(app_${test_name} qbxdiag)
    set_property(TEST app_${test_name} APPEND PROPERTY ENVIRONMENT
                 "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp")
  endforeach()
endif()

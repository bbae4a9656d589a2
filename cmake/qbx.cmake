# Project-wide compile options and the one way every module declares its
# library, its tests and its benchmarks.

add_compile_options(-Wall -Wextra -Werror)

if(QBX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qbx_add_library(<target> [DIR <folder>] [EXCLUDE <file>...] LIBS <targets...>
#                 [AUTOMOC] [KERNEL])
# A static library of every *.cpp directly in <folder> (default: the folder
# of the calling CMakeLists.txt) except the EXCLUDE files (names relative to
# <folder>). Headers are included as "<module>/<file>.h" from the project
# root. AUTOMOC runs Qt's moc; KERNEL builds driver code without exceptions
# and RTTI.
function(qbx_add_library target)
  cmake_parse_arguments(L "AUTOMOC;KERNEL" "DIR" "EXCLUDE;LIBS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  elseif(NOT IS_ABSOLUTE ${L_DIR})
    set(L_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${L_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${L_DIR}/*.cpp)
  foreach(excluded ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${L_DIR}/${excluded})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  if(L_AUTOMOC)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  if(L_KERNEL)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  endif()
endfunction()

# qbx_add_test(<name> SOURCES <files...> LIBS <targets...> [NET] [AUTOMOC]
#              [TIMEOUT <seconds>])
# One GoogleTest binary registered as the CTest test <name>. Every test runs
# with Qt's offscreen platform and the sanitizer options below; scripts/test
# starts ctest inside scripts/netns-run. NET: the test opens MVCP sockets, so
# it links the private-network entry (which moves the process into a
# loopback-only network of its own before main) and carries the label "net".
function(qbx_add_test name)
  if(NOT QBX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NET;AUTOMOC" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared test helpers (platform/testing) are headers by their path from
  # the source root, also for tests that link none of our libraries.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(labels "")
  if(T_NET)
    target_link_libraries(${name} PRIVATE qbx_private_network)
    set(labels net)
  endif()
  if(T_AUTOMOC)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  # GCC 12's optimiser reports false positives inside libstdc++'s inlined
  # string and copy code (-Wrestrict, -Warray-bounds, -Wstringop-overread),
  # which tests that build strings and byte fixtures freely run into in
  # Release builds; a Debug build never sees them, and AddressSanitizer
  # checks the real thing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overread>")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # Each module's test binaries, by the name's first word, for aggregate
  # targets such as qbx_driver_tests.
  string(REGEX MATCH "^[a-z]+" module ${name})
  set_property(GLOBAL APPEND PROPERTY QBX_TESTS_${module} ${name})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${labels}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# qbx_add_tests(<module> LIBS <targets...> [NET] [AUTOMOC] [EXCLUDE <stem>...])
# One qbx_add_test per tests/<stem>_test.cpp of the calling folder, named
# <module>_<stem>; the EXCLUDE stems are declared one by one by the caller.
function(qbx_add_tests module)
  cmake_parse_arguments(M "NET;AUTOMOC" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(flags "")
  if(M_NET)
    list(APPEND flags NET)
  endif()
  if(M_AUTOMOC)
    list(APPEND flags AUTOMOC)
  endif()
  foreach(test_source ${test_sources})
    get_filename_component(stem ${test_source} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    if(stem IN_LIST M_EXCLUDE)
      continue()
    endif()
    qbx_add_test(${module}_${stem} SOURCES ${test_source} LIBS ${M_LIBS} ${flags})
  endforeach()
endfunction()

# qbx_add_bench(<name> SOURCES <files...> LIBS <targets...>)
# A benchmark program; declared only in bench/CMakeLists.txt. Release builds
# without sanitizers give the figures worth reporting.
function(qbx_add_bench name)
  if(NOT QBX_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# qbx_add_man_page(<folder>/<name>.<section>.scd)
# Renders a manual page written in scdoc into <build>/man/<name>.<section>
# as part of every build (so a broken page stops the build) and installs it
# into share/man/man<section>.
function(qbx_add_man_page source)
  if(NOT IS_ABSOLUTE ${source})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endif()
  get_filename_component(file ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${file})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  find_program(QBX_SCDOC scdoc REQUIRED)
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${QBX_SCDOC} ${source} ${out}
    DEPENDS ${source}
    COMMENT "Rendering the manual page ${page}"
    VERBATIM)
  string(REPLACE "." "_" target man_${page})
  add_custom_target(${target} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

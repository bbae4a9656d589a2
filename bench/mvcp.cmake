# MVCP codec: building a set request and parsing a get answer of a list
# shaped like the channel list.
qbx_add_bench(codec_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.cpp LIBS qbx_mvcp)

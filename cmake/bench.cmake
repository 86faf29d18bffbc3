# The benchmark tools: load generator, echo and sink servers (Linux only).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  foreach(tool fg-load fg-echo fg-sink fg-udpsink)
    string(REPLACE "-" "_" source ${tool})
    add_executable(${tool} ${CMAKE_SOURCE_DIR}/bench/${source}.cpp)
    target_compile_options(${tool} PRIVATE ${FERRYGATE_WARNINGS} -O2)
    target_link_libraries(${tool} PRIVATE Threads::Threads)
  endforeach()
endif()

# The relay harness: one TCP registration's engine, driven from stdin.
add_executable(relay_harness ${CMAKE_CURRENT_SOURCE_DIR}/relay_harness.cpp)
target_compile_options(relay_harness PRIVATE ${FERRYGATE_WARNINGS})
target_link_libraries(relay_harness PRIVATE ferrygate_core)

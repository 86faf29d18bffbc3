# The store backend on SQLite, and the store tool.
find_package(SQLite3 REQUIRED)
target_link_libraries(ferrygate_core PUBLIC SQLite::SQLite3)

add_executable(ferrygate-reg ${CMAKE_SOURCE_DIR}/tools/ferrygate-reg.cpp)
target_compile_options(ferrygate-reg PRIVATE ${FERRYGATE_WARNINGS})
target_link_libraries(ferrygate-reg PRIVATE ferrygate_core)

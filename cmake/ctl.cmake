# ferrygatectl, the local management program.  Its "list" reads the store
# through the platform's store interface.
add_executable(ferrygatectl ${CMAKE_SOURCE_DIR}/tools/ferrygatectl.cpp ${CMAKE_SOURCE_DIR}/tools/ferrygatectl_store.cpp)
target_compile_options(ferrygatectl PRIVATE ${FERRYGATE_WARNINGS})
target_link_libraries(ferrygatectl PRIVATE ferrygate_core)

# ferrygatectl, the local management program.  Its "list" reads the store
# through the platform's store interface; a platform layer without a store
# backend gets a stand-in that says so.
set(FERRYGATECTL_SOURCES ${CMAKE_SOURCE_DIR}/tools/ferrygatectl.cpp)
set(FERRYGATE_HAVE_STORE_BACKEND OFF)
foreach(src ${FERRYGATE_PLATFORM_SOURCES})
  file(STRINGS ${src} found REGEX "StoreOpenKey[ \t]*\\(")
  if(found)
    set(FERRYGATE_HAVE_STORE_BACKEND ON)
  endif()
endforeach()
if(FERRYGATE_HAVE_STORE_BACKEND)
  list(APPEND FERRYGATECTL_SOURCES ${CMAKE_SOURCE_DIR}/tools/ferrygatectl_store.cpp)
else()
  list(APPEND FERRYGATECTL_SOURCES ${CMAKE_SOURCE_DIR}/tools/ferrygatectl_nostore.cpp)
endif()

add_executable(ferrygatectl ${FERRYGATECTL_SOURCES})
target_compile_options(ferrygatectl PRIVATE ${FERRYGATE_WARNINGS})
target_link_libraries(ferrygatectl PRIVATE ferrygate_core)

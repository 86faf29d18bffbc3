# Run by "cmake --install": creates the store key that Ferrygate opens (it
# never creates it itself), in the service's store.  Skipped for a staged
# install (DESTDIR) and when the store folder cannot be made (not root);
# the service's ExecStartPre creates it then.
#
# Expects FERRYGATE_REG_PATH and FERRYGATE_SERVICE_STORE.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: the store key is created when the service starts")
  return()
endif()
if(NOT EXISTS "${FERRYGATE_REG_PATH}")
  message(STATUS "No ferrygate-reg installed: the store key is not created")
  return()
endif()
get_filename_component(store_dir "${FERRYGATE_SERVICE_STORE}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${store_dir}"
                RESULT_VARIABLE made ERROR_QUIET)
if(NOT made EQUAL 0)
  message(STATUS "Cannot make ${store_dir}: the store key is created when the service starts")
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "FERRYGATE_STORE=${FERRYGATE_SERVICE_STORE}"
          "${FERRYGATE_REG_PATH}" add "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\\Parameters" /f
  RESULT_VARIABLE created)
if(created EQUAL 0)
  message(STATUS "Store key created in ${FERRYGATE_SERVICE_STORE}")
else()
  message(WARNING "ferrygate-reg could not create the store key in ${FERRYGATE_SERVICE_STORE}")
endif()

# "cmake --install build": the programs, the systemd unit, and the store key
# that the service opens.
include(GNUInstallDirs)

set(FERRYGATE_SERVICE_STORE /var/lib/ferrygate/registry.db)
set(FERRYGATE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit is installed, under the install prefix unless absolute")
option(FERRYGATE_INSTALL_CREATE_KEY "Create the store key at install time" ON)

# The unit names the programs where this install puts them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/contrib/ferrygate.service)
file(READ ${CMAKE_SOURCE_DIR}/contrib/ferrygate.service FERRYGATE_UNIT)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" FERRYGATE_UNIT "${FERRYGATE_UNIT}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ferrygate.service CONTENT "${FERRYGATE_UNIT}")
install(FILES ${CMAKE_BINARY_DIR}/ferrygate.service DESTINATION ${FERRYGATE_SYSTEMD_UNIT_DIR})

install(TARGETS ferrygate ferrygatectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ferrygate-reg)
  install(TARGETS ferrygate-reg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(FERRYGATE_INSTALL_CREATE_KEY)
    install(CODE "set(FERRYGATE_REG_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ferrygate-reg\")
set(FERRYGATE_SERVICE_STORE \"${FERRYGATE_SERVICE_STORE}\")")
    install(SCRIPT ${CMAKE_SOURCE_DIR}/contrib/install-key.cmake)
  endif()
endif()

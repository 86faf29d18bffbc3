# The Windows programs: the tray program without a console window and with
# its icon, linked against the system's socket, window and shell libraries.
if(WIN32)
  enable_language(RC)
  # Windows XP and later: every call used here exists there.
  target_compile_definitions(ferrygate_core PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0501 WINVER=0x0501)
  target_link_libraries(ferrygate_core PUBLIC ws2_32 user32 shell32)

  function(ferrygate_windows_program)
    target_sources(ferrygate PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/win32/ferrygate.rc)
    set_target_properties(ferrygate PROPERTIES WIN32_EXECUTABLE ON)
    if(NOT TARGET ferrygatectl AND EXISTS ${CMAKE_SOURCE_DIR}/tools/ferrygatectl.cpp)
      add_executable(ferrygatectl ${CMAKE_SOURCE_DIR}/tools/ferrygatectl.cpp)
      target_compile_options(ferrygatectl PRIVATE ${FERRYGATE_WARNINGS})
      target_link_libraries(ferrygatectl PRIVATE ferrygate_core)
    endif()
  endfunction()
  # The program's target is defined after the pieces are read in.
  cmake_language(DEFER CALL ferrygate_windows_program)

  # The helper that the Wine tests use to act as the desktop user.
  add_executable(fgwinhelp ${CMAKE_SOURCE_DIR}/tests/wine/fgwinhelp.cpp)
  target_compile_options(fgwinhelp PRIVATE ${FERRYGATE_WARNINGS})
  target_link_libraries(fgwinhelp PRIVATE user32)
endif()

if(WIN32)
  # The backend's own checks, run under Wine by tests/wine/run.sh.
  add_executable(backend_checks ${CMAKE_SOURCE_DIR}/tests/wine/backend_checks.cpp)
  target_compile_definitions(backend_checks PRIVATE WIN32_LEAN_AND_MEAN)
  target_compile_options(backend_checks PRIVATE ${FERRYGATE_WARNINGS})
  target_link_libraries(backend_checks PRIVATE ferrygate_core advapi32)
endif()

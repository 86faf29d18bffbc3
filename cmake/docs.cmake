# The manual pages, turned into roff from their scdoc sources in man/, and
# the bash completions; both installed by "cmake --install".  Without scdoc
# (scripts/deps.sh installs it) the pages are left out with a warning.
include(GNUInstallDirs)

set(FERRYGATE_MAN_PAGES
  ferrygate.8
  ferrygatectl.8
  ferrygate-reg.8)
set(FERRYGATE_COMPLETIONS
  completions/ferrygatectl
  completions/ferrygate-reg)

find_program(FERRYGATE_SCDOC scdoc)
if(FERRYGATE_SCDOC)
  set(pages "")
  foreach(page ${FERRYGATE_MAN_PAGES})
    set(source ${CMAKE_SOURCE_DIR}/man/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${FERRYGATE_SCDOC} < ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND pages ${output})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(WARNING "scdoc not found: the manual pages are not built (scripts/deps.sh installs it)")
endif()

install(FILES ${FERRYGATE_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

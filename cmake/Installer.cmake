# The per-user Setup.exe (packaging/windows/launcher.nsi), built with NSIS around launcher.exe:
# <build>/<Product>-Setup-<version>.exe, part of the default build whenever makensis is found.
set(LAUNCHER_PRODUCT_NAME "Morvenhal Launcher" CACHE STRING
  "Product name of the installer: folder, Start-menu entry and uninstall entry")
set(LAUNCHER_PUBLISHER "Morvenhal" CACHE STRING "Publisher shown in the list of installed programs")
set(LAUNCHER_SETUP_EXE "" CACHE FILEPATH
  "Executable packed into the Setup.exe as launcher.exe (empty: the launcher built here)")
set(LAUNCHER_SETUP_ICON "" CACHE FILEPATH "Icon of the Setup.exe and uninstaller (empty: NSIS's own)")
find_program(MAKENSIS_EXECUTABLE makensis)

if(NOT MAKENSIS_EXECUTABLE)
  message(STATUS "makensis not found: no Setup.exe (Debian: apt-get install nsis)")
  return()
endif()

string(REPLACE " " "-" _setup_stem "${LAUNCHER_PRODUCT_NAME}")
set(LAUNCHER_SETUP_FILE ${CMAKE_BINARY_DIR}/${_setup_stem}-Setup-${PROJECT_VERSION}.exe)

# The launcher target is declared after this file is read; a target name resolves at generation.
if(LAUNCHER_SETUP_EXE)
  set(_setup_exe ${LAUNCHER_SETUP_EXE})
  set(_setup_exe_dep ${LAUNCHER_SETUP_EXE})
else()
  set(_setup_exe $<TARGET_FILE:launcher>)
  set(_setup_exe_dep launcher)
endif()
set(_setup_icon "")
if(LAUNCHER_SETUP_ICON)
  set(_setup_icon -DICON=${LAUNCHER_SETUP_ICON})
endif()
# Signed: the launcher is signed after its link, a given executable as a copy here; makensis signs
# the uninstaller before packing it and the finished Setup.exe (packaging/windows/launcher.nsi).
set(_setup_sign "")
set(_setup_note " (unsigned)")
set(_setup_makensis ${MAKENSIS_EXECUTABLE})
if(LAUNCHER_SIGN_COMMAND)
  set(_setup_note "")
  set(_setup_sign -DSIGN_SCRIPT=${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh)
  set(_setup_makensis ${LAUNCHER_SIGN_ENV} ${MAKENSIS_EXECUTABLE})
  if(LAUNCHER_SETUP_EXE)
    set(_signed_copy ${CMAKE_BINARY_DIR}/setup-payload/launcher.exe)
    add_custom_command(OUTPUT ${_signed_copy}
      COMMAND ${CMAKE_COMMAND} -E copy ${LAUNCHER_SETUP_EXE} ${_signed_copy}
      COMMAND ${LAUNCHER_SIGN_COMMAND} ${_signed_copy}
      DEPENDS ${LAUNCHER_SETUP_EXE}
      COMMENT "Signing a copy of ${LAUNCHER_SETUP_EXE}"
      VERBATIM)
    set(_setup_exe ${_signed_copy})
    set(_setup_exe_dep ${_signed_copy})
  endif()
endif()

add_custom_command(
  OUTPUT ${LAUNCHER_SETUP_FILE}
  COMMAND ${_setup_makensis} -V2 -INPUTCHARSET UTF8
    -DPRODUCT_NAME=${LAUNCHER_PRODUCT_NAME}
    -DPRODUCT_VERSION=${PROJECT_VERSION}
    -DPUBLISHER=${LAUNCHER_PUBLISHER}
    -DSOURCE_EXE=${_setup_exe}
    -DOUTFILE=${LAUNCHER_SETUP_FILE}
    ${_setup_icon}
    ${_setup_sign}
    ${PROJECT_SOURCE_DIR}/packaging/windows/launcher.nsi
  DEPENDS ${_setup_exe_dep} ${PROJECT_SOURCE_DIR}/packaging/windows/launcher.nsi ${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh
    ${LAUNCHER_SETUP_ICON}
  COMMENT "Packing ${_setup_stem}-Setup-${PROJECT_VERSION}.exe${_setup_note}"
  VERBATIM)
add_custom_target(setup ALL DEPENDS ${LAUNCHER_SETUP_FILE})

# Silent install and uninstall in a throw-away Wine prefix (about 30 s, most of it the prefix's
# first start).
if(LAUNCHER_BUILD_TESTS)
  add_test(NAME installer.silent_install_uninstall
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/installer/run.sh ${LAUNCHER_SETUP_FILE}
      ${LAUNCHER_PRODUCT_NAME} ${PROJECT_VERSION} ${LAUNCHER_PUBLISHER})
  set_tests_properties(installer.silent_install_uninstall PROPERTIES TIMEOUT 300 LABELS installer)
  # Around a stand-in launcher built here: signed with a throw-away certificate, and installed and
  # uninstalled while the launcher runs (its own throw-away prefix too).
  add_test(NAME installer.signed_and_running COMMAND bash ${PROJECT_SOURCE_DIR}/tests/installer/run.sh)
  set_tests_properties(installer.signed_and_running PROPERTIES TIMEOUT 300 LABELS installer)
  # Setup.exe /S, then the installed launcher.exe --repair against the build machine's game
  # services over loopback, then the uninstall, in the stage's own prefix (seconds). Skipped
  # without that build's game_services and publish.
  set(LAUNCHER_HOST_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/default CACHE PATH
    "Linux build with tools/game_services and tools/publish, for the Windows end-to-end test")
  add_test(NAME installer.repair_end_to_end
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/installer/repair_e2e.sh ${LAUNCHER_SETUP_FILE}
      ${LAUNCHER_PRODUCT_NAME} ${LAUNCHER_HOST_BUILD_DIR})
  set_tests_properties(installer.repair_end_to_end PROPERTIES TIMEOUT 300 LABELS installer SKIP_RETURN_CODE 77)
endif()

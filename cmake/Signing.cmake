# Authenticode signing of the Windows release (packaging/windows/sign.sh, osslsigncode): launcher.exe after
# each link, and the uninstaller and Setup.exe when makensis packs them. Only when a certificate is
# given; the private key and its password stay in files outside the repository, named here.
set(LAUNCHER_SIGN_CERT "" CACHE FILEPATH
  "Code-signing certificate: PKCS#12 (.pfx/.p12) or PEM/DER chain (empty: the build is unsigned)")
set(LAUNCHER_SIGN_KEY "" CACHE FILEPATH "Private key of LAUNCHER_SIGN_CERT when it is not PKCS#12")
set(LAUNCHER_SIGN_PASS_FILE "" CACHE FILEPATH "File holding the key's password (empty: none)")
set(LAUNCHER_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server (empty: no time stamp)")

# LAUNCHER_SIGN_COMMAND: a command that signs the file given after it; empty when unsigned.
# LAUNCHER_SIGN_ENV: the start of it that hands the settings to sign.sh (for makensis).
set(LAUNCHER_SIGN_COMMAND "")
set(LAUNCHER_SIGN_ENV "")
if(LAUNCHER_SIGN_CERT)
  find_program(OSSLSIGNCODE_EXECUTABLE osslsigncode)
  if(NOT OSSLSIGNCODE_EXECUTABLE)
    message(FATAL_ERROR "LAUNCHER_SIGN_CERT is set but osslsigncode is missing (Debian: apt-get install osslsigncode)")
  endif()
  set(LAUNCHER_SIGN_ENV ${CMAKE_COMMAND} -E env
    LAUNCHER_SIGN_CERT=${LAUNCHER_SIGN_CERT}
    LAUNCHER_SIGN_KEY=${LAUNCHER_SIGN_KEY}
    LAUNCHER_SIGN_PASS_FILE=${LAUNCHER_SIGN_PASS_FILE}
    LAUNCHER_SIGN_TIMESTAMP_URL=${LAUNCHER_SIGN_TIMESTAMP_URL})
  set(LAUNCHER_SIGN_COMMAND ${LAUNCHER_SIGN_ENV} bash ${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh)
  message(STATUS "Signing launcher.exe, the uninstaller and Setup.exe with ${LAUNCHER_SIGN_CERT}")
else()
  message(STATUS "No code-signing certificate (LAUNCHER_SIGN_CERT): launcher.exe, the uninstaller and Setup.exe are UNSIGNED")
endif()

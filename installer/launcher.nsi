; Per-user Setup.exe for the launcher.
;
; Built by the `setup` target of the Windows build; by hand:
;   makensis -INPUTCHARSET UTF8 -DPRODUCT_NAME="Morvenhal Launcher" -DPRODUCT_VERSION=0.1.0 \
;     -DPUBLISHER=Morvenhal -DSOURCE_EXE=build/windows/launcher.exe -DOUTFILE=Setup.exe installer/launcher.nsi
;
; Installed for the current user only, without administrator rights, under the user's local
; programs folder: the launcher replaces its own executable and writes its files beside it, so
; its folder must stay writable by the player.
;
; Silent use:
;   Setup.exe /S [/D=C:\path]          install (/D must come last and is not quoted)
;   Uninstall.exe /S [/PURGE]          uninstall; /PURGE also deletes the player's files

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef PRODUCT_NAME
  !error "PRODUCT_NAME is not defined (pass -DPRODUCT_NAME=...)"
!endif
!ifndef PRODUCT_VERSION
  !error "PRODUCT_VERSION is not defined (pass -DPRODUCT_VERSION=...)"
!endif
!ifndef PUBLISHER
  !error "PUBLISHER is not defined (pass -DPUBLISHER=...)"
!endif
!ifndef SOURCE_EXE
  !error "SOURCE_EXE is not defined (pass -DSOURCE_EXE=path/to/launcher.exe)"
!endif
!ifndef OUTFILE
  !define OUTFILE "${PRODUCT_NAME}-Setup-${PRODUCT_VERSION}.exe"
!endif
; Version resources need four numbers; 0.1.0 becomes 0.1.0.0.
!ifndef PRODUCT_VERSION4
  !define PRODUCT_VERSION4 "${PRODUCT_VERSION}.0"
!endif

; The launcher is always installed as launcher.exe: the update manifest lists it by that name.
!define EXE_NAME "launcher.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
; Written by the launcher's self-update into the user's temporary folder.
!define SELFUPDATE_SCRIPT "morvenhal-launcher-selfupdate.bat"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME} ${PRODUCT_VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The launcher speaks Russian by default; the first language is the fallback for other systems.
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

LangString SecLauncherName ${LANG_RUSSIAN} "Лаунчер"
LangString SecLauncherName ${LANG_ENGLISH} "Launcher"
LangString SecPurgeName ${LANG_RUSSIAN} "Удалить сохранённые данные и файлы игры"
LangString SecPurgeName ${LANG_ENGLISH} "Delete saved sign-in, settings and the game's files"
LangString PurgeKeptNote ${LANG_RUSSIAN} "Папка выбрана при установке и не создана ею: файлы игры в $INSTDIR оставлены."
LangString PurgeKeptNote ${LANG_ENGLISH} "The folder existed before the installation: the game's files in $INSTDIR were left in place."

VIProductVersion "${PRODUCT_VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "!$(SecLauncherName)" SecLauncher
  SectionIn RO
  SetShellVarContext current

  ; Whether the uninstaller may later delete the whole folder when asked to: only a folder this
  ; installer made (now or in an earlier installation), or the default one named after the
  ; product. A folder the player chose that already held other things is never swept.
  StrCpy $0 1
  ${If} ${FileExists} "$INSTDIR\*.*"
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegDWORD $2 HKCU "${UNINSTALL_KEY}" "OwnsFolder"
    ${IfNot} $1 == $INSTDIR
    ${OrIfNot} $2 == 1
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  ${If} $INSTDIR == "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
    StrCpy $0 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${EXE_NAME}" "${SOURCE_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${EXE_NAME}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\${UNINSTALLER}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\${UNINSTALLER}$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "OwnsFolder" $0
  SectionGetSize ${SecLauncher} $1
  ${GetSize} "$INSTDIR" "/M=${UNINSTALLER} /S=0K /G=0" $2 $3 $4
  IntOp $1 $1 + $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

; --- Uninstaller ---------------------------------------------------------------------------------

Var Purge

Section "!un.$(SecLauncherName)" SecUninstall
  SectionIn RO
  SetShellVarContext current

  ; What the installer put in place.
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "${SHORTCUT}"

  ; What the launcher writes for itself and is nobody's data: its log, the game's output log,
  ; half-written replacements (.tmp), unfinished downloads (.new), the self-update script and
  ; the web view's cache.
  Delete "$INSTDIR\launcher-debug.log"
  Delete "$INSTDIR\game-stderr.log"
  Delete "$INSTDIR\*.tmp"
  Delete "$INSTDIR\*.new"
  Delete "$TEMP\${SELFUPDATE_SCRIPT}"
  RMDir /r "$APPDATA\${EXE_NAME}\EBWebView"
  RMDir "$APPDATA\${EXE_NAME}"
SectionEnd

Section /o "un.$(SecPurgeName)" SecPurge
  StrCpy $Purge 1
SectionEnd

; Runs after the sections above: the player's files go only when asked, and the folder and the
; uninstall entry last, so a caller that waits for the entry to vanish sees a finished uninstall.
Section "-un.Finish"
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "OwnsFolder"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $Purge == 1
    ; The launcher's own saved files: sign-in, settings, configuration, installed version.
    Delete "$INSTDIR\launcher.credentials.bin"
    Delete "$INSTDIR\launcher.state.json"
    Delete "$INSTDIR\launcher.config.json"
    Delete "$INSTDIR\manifest.local.json"
    Delete "$INSTDIR\version.txt"
    ${If} $0 == 1
    ${AndIf} $1 == $INSTDIR
      ; The game's files are whatever the update manifest listed: the whole folder goes.
      Delete "$INSTDIR\${UNINSTALLER}"
      RMDir /r "$INSTDIR"
    ${Else}
      DetailPrint "$(PurgeKeptNote)"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Removed only when empty: the player's files keep it.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ; /PURGE ticks the box of the player's files (the only way to ask for it in silent mode).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPurge} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

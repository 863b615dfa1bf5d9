; Per-user Setup.exe for the launcher.
;
; Built by the `setup` target of the Windows build; by hand:
;   makensis -INPUTCHARSET UTF8 -DPRODUCT_NAME="Morvenhal Launcher" -DPRODUCT_VERSION=0.1.0 \
;     -DPUBLISHER=Morvenhal -DSOURCE_EXE=build/windows/launcher.exe -DOUTFILE=Setup.exe packaging/windows/launcher.nsi
;
; Installed for the current user only, without administrator rights, under the user's local
; programs folder: the launcher replaces its own executable and writes its files beside it, so
; its folder must stay writable by the player.
;
; Silent use:
;   Setup.exe /S [/D=C:\path]          install (/D must come last and is not quoted)
;   Uninstall.exe /S [/PURGE]          uninstall; /PURGE also deletes the player's files
;
; Signed (Authenticode) when SIGN_SCRIPT names packaging/windows/sign.sh: makensis runs it on the
; uninstaller before packing it and on the finished Setup.exe, with the certificate from the
; environment (see that script).
;
; Windows 10 and 11 only: older systems get a message instead of an installed launcher that cannot
; start. A running launcher is closed first (asked for, or closed on /S); nothing is changed while
; it runs.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
; The installer itself starts anywhere, so that an older Windows gets the message below.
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
; The launcher's window class: a running launcher is asked to close through it.
!define WINDOW_CLASS "LauncherWebViewHost"
; How long a launcher that was asked to close may take, in tenths of a second.
!ifndef CLOSE_WAIT
  !define CLOSE_WAIT 150
!endif

!ifdef SIGN_SCRIPT
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"
!include "WinMessages.nsh"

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
LangString NeedsWin10 ${LANG_RUSSIAN} "Для лаунчера нужна Windows 10 или Windows 11."
LangString NeedsWin10 ${LANG_ENGLISH} "The launcher needs Windows 10 or Windows 11."
LangString CloseLauncher ${LANG_RUSSIAN} "Лаунчер запущен. Закройте его и нажмите «Повтор»."
LangString CloseLauncher ${LANG_ENGLISH} "The launcher is running. Close it, then press Retry."
LangString LauncherStillRunning ${LANG_RUSSIAN} "Лаунчер не закрылся: ничего не изменено."
LangString LauncherStillRunning ${LANG_ENGLISH} "The launcher did not close: nothing was changed."
LangString CannotWrite ${LANG_RUSSIAN} "Не удалось записать $INSTDIR\${EXE_NAME}: ничего не изменено."
LangString CannotWrite ${LANG_ENGLISH} "Could not write $INSTDIR\${EXE_NAME}: nothing was changed."

VIProductVersion "${PRODUCT_VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

;  Whether the launcher in $INSTDIR runs: Windows refuses to open a running program's file for
;  writing. $0: 1 or 0.
!macro LauncherRunning un
Function ${un}LauncherRunning
  StrCpy $0 0
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE_NAME}" a
    ${If} ${Errors}
      StrCpy $0 1
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
FunctionEnd

;  Makes sure no launcher runs from $INSTDIR before anything there changes. Interactive: the player
;  is asked to close it (Retry) or gives up (Cancel). Silent: each launcher window is asked to close
;  as its close button would, and is waited for. Ends the installer with code 2 when the launcher
;  still runs, having changed nothing.
Function ${un}CloseLauncher
  Call ${un}LauncherRunning
  StrCmp $0 0 closed
  IfSilent close_windows
ask:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(CloseLauncher)" IDRETRY retry
  Goto still_running
retry:
  Call ${un}LauncherRunning
  StrCmp $0 1 ask closed
close_windows:
  ; Any window of the launcher (one from another folder too: it is the same program).
  StrCpy $2 0
close_loop:
  FindWindow $1 "${WINDOW_CLASS}"
  IntCmp $1 0 +2
  SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=2000
  Sleep 100
  IntOp $2 $2 + 1
  Call ${un}LauncherRunning
  StrCmp $0 0 closed
  IntCmp $2 ${CLOSE_WAIT} still_running close_loop still_running
still_running:
  MessageBox MB_OK|MB_ICONSTOP "$(LauncherStillRunning)" /SD IDOK
  SetErrorLevel 2
  Quit
closed:
FunctionEnd
!macroend
!insertmacro LauncherRunning ""
!insertmacro LauncherRunning "un."

Function .onInit
  SetShellVarContext current
  ; Wine answers the version its prefix is set to (7 by default on Debian) but runs the launcher.
  System::Call 'kernel32::GetModuleHandleW(w "ntdll.dll") p.r0'
  System::Call 'kernel32::GetProcAddress(p r0, m "wine_get_version") p.r1'
  ${IfNot} ${AtLeastWin10}
  ${AndIf} $1 == 0
    MessageBox MB_OK|MB_ICONSTOP "$(NeedsWin10)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Section "!$(SecLauncherName)" SecLauncher
  SectionIn RO
  SetShellVarContext current
  ; Nothing in the folder changes while the launcher runs from it.
  Call CloseLauncher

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

  ; A first installation that fails part-way takes back what it wrote; a reinstallation that fails
  ; writing the launcher has changed nothing (it is the first file written).
  StrCpy $3 0
  ${IfNot} ${FileExists} "$INSTDIR\${EXE_NAME}"
    StrCpy $3 1
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; (Testing the error flag clears it.)
  ClearErrors
  File "/oname=${EXE_NAME}" "${SOURCE_EXE}"
  StrCpy $4 0
  ${IfNot} ${Errors}
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    ${IfNot} ${Errors}
      StrCpy $4 1
    ${EndIf}
  ${EndIf}
  ${If} $4 == 0
    ${If} $3 == 1
      Delete "$INSTDIR\${EXE_NAME}"
      Delete "$INSTDIR\${UNINSTALLER}"
      SetOutPath "$TEMP"
      RMDir "$INSTDIR"
    ${EndIf}
    MessageBox MB_OK|MB_ICONSTOP "$(CannotWrite)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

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

  ; Nothing is removed while the launcher runs; a launcher that cannot be removed keeps the
  ; uninstaller and its entry, so that the entry always leads to an uninstaller.
  Call un.CloseLauncher
  ClearErrors
  Delete "$INSTDIR\${EXE_NAME}"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "$INSTDIR\${EXE_NAME}"
    MessageBox MB_OK|MB_ICONSTOP "$(LauncherStillRunning)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "${SHORTCUT}"

  ; What the launcher writes for itself and is nobody's data: its log, the game's output log,
  ; half-written replacements (.tmp), unfinished downloads (.new) and the web view's cache. The
  ; self-update script lives in a private folder of its own that it removes itself.
  Delete "$INSTDIR\launcher-debug.log"
  Delete "$INSTDIR\game-stderr.log"
  Delete "$INSTDIR\*.tmp"
  Delete "$INSTDIR\*.new"
  ; The web view's data folder is the launcher's own (kUserDataFolderName in the web-view host),
  ; shared by every installation of it: another installation makes it again on its next start.
  RMDir /r "$LOCALAPPDATA\Morvenhal Launcher\WebView2"
  RMDir "$LOCALAPPDATA\Morvenhal Launcher"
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

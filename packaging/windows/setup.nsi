; The launcher's Windows setup: per user, never elevated, into %LOCALAPPDATA%\Programs. Built by
; scripts/package, which passes:
;   VERSION          the launcher's version ("0.1.0-1")
;   VERSION_NUMERIC  the same as four numbers for Windows' version resource ("0.1.0.1")
;   STAGE            the folder holding the (signed) files to install
;   OUTFILE          the setup to write
;   SIGN             optional: the command that signs a file named by %1 (the uninstaller is signed
;                    before it is packed, the setup after it is written)
;   COMPRESSOR       optional: lzma (default) or zlib (quicker, for tests)
;
; Command line: /S silent; /D=FOLDER another folder (last, unquoted, as NSIS wants it);
; /DesktopShortcut also makes a desktop shortcut in silent mode.
; The uninstaller: /S silent; /RemoveGame and /RemoveSettings answer its two questions with "remove"
; (both keep by default and in silent mode).
;
; Exit codes, besides NSIS's own (1 cancelled, 2 aborted):
;   3  the launcher of that folder is running (its lock file names a live process)
;   4  the folder cannot be written
;   5  a newer version is installed there
; Each refusal is also a line in %TEMP%\orvo-updater-client-setup.log.

!ifndef VERSION | VERSION_NUMERIC | STAGE | OUTFILE
  !error "VERSION, VERSION_NUMERIC, STAGE and OUTFILE must be defined (scripts/package does it)"
!endif
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID ${COMPRESSOR}

!define PRODUCT "Orvo Updater Client"
!define PUBLISHER "Orvo"
!define LAUNCHER "orvo-updater-client.exe"
!define HELPER "update-helper.exe"
!define ENTRY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvoUpdaterClient"
!define SETUP_LOG "$TEMP\orvo-updater-client-setup.log"
!define EXIT_RUNNING 3
!define EXIT_NOT_WRITABLE 4
!define EXIT_NEWER_INSTALLED 5

!ifdef SIGN
  !uninstfinalize '${SIGN}'
  !finalize '${SIGN}'
!endif

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An install made before is upgraded where it is, unless /D names another folder.
InstallDirRegKey HKCU "${ENTRY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION_NUMERIC}"
VIFileVersion "${VERSION_NUMERIC}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "Sections.nsh"

!define MUI_ICON "${STAGE}/launcher.ico"
!define MUI_UNICON "${STAGE}/launcher.ico"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; A line in the setup's log, for silent runs whose only other trace is the exit code.
!macro SetupLog text
  Push $9
  ClearErrors
  FileOpen $9 "${SETUP_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $9 0 END
    FileWrite $9 "${PRODUCT} ${VERSION}: ${text}$\r$\n"
    FileClose $9
  ${EndIf}
  Pop $9
!macroend

; Ends the setup with `code` after telling why (a dialog unless silent, and the log).
!macro Refuse code text
  !insertmacro SetupLog "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel ${code}
  Quit
!macroend

Var WritableError

; Sets $WritableError when $INSTDIR cannot be made or written, before anything is copied.
Function CheckWritable
  StrCpy $WritableError ""
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $WritableError "The folder $INSTDIR cannot be made. Choose a folder you can write to."
    Return
  ${EndIf}
  ClearErrors
  FileOpen $0 "$INSTDIR\.orvo-setup-probe" w
  ${If} ${Errors}
    StrCpy $WritableError "The folder $INSTDIR cannot be written by you. Choose a folder you can write to."
    RMDir "$INSTDIR"
    Return
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.orvo-setup-probe"
FunctionEnd

Function DirectoryLeave
  Call CheckWritable
  ${If} $WritableError != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$WritableError"
    Abort
  ${EndIf}
FunctionEnd

; Waits until no launcher of $INSTDIR runs: asks the player to close it, or, silent, ends with
; EXIT_RUNNING. The check is the helper's (it reads the lock file as the launcher does), run from
; the setup's own copy: an older install may have none.
!macro WaitForLauncherToEnd helper
  ${Do}
    nsExec::Exec '"${helper}" --launcher-running "$INSTDIR"'
    Pop $0
    ${If} $0 != ${EXIT_RUNNING}
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      !insertmacro SetupLog "refused: ${PRODUCT} is running from $INSTDIR; close it and run the setup again"
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    StrCpy $1 cancel
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it, then choose Retry." IDCANCEL +2
    StrCpy $1 retry
    ${If} $1 == cancel
      !insertmacro SetupLog "refused: ${PRODUCT} is running from $INSTDIR"
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
  ${Loop}
!macroend

Section "-${PRODUCT}" SecLauncher
  Call CheckWritable
  ${If} $WritableError != ""
    !insertmacro Refuse ${EXIT_NOT_WRITABLE} "$WritableError"
  ${EndIf}
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${STAGE}/${HELPER}"
  !insertmacro WaitForLauncherToEnd "$PLUGINSDIR\${HELPER}"

  ; An upgrade or a repair copies every file again; the settings and the game are elsewhere.
  SetOutPath "$INSTDIR"
  File "${STAGE}/${LAUNCHER}"
  File "${STAGE}/${HELPER}"
  File "${STAGE}/CHANGELOG.md"
  File "${STAGE}/THIRD-PARTY-NOTICES.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0

  WriteRegStr HKCU "${ENTRY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${ENTRY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${ENTRY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${ENTRY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  WriteRegStr HKCU "${ENTRY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${ENTRY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${ENTRY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${ENTRY}" "NoModify" 1
  WriteRegDWORD HKCU "${ENTRY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${ENTRY}" "EstimatedSize" "$0"
  !insertmacro SetupLog "installed into $INSTDIR"
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DesktopShortcut" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
  ; Versions as numbers: "1.2.0-3" compares as 1.2.0.3.
  ReadRegStr $R2 HKCU "${ENTRY}" "DisplayVersion"
  ${If} $R2 != ""
    ${WordReplace} "$R2" "-" "." "+" $R3
    ${VersionCompare} "$R3" "${VERSION_NUMERIC}" $R4
    ${If} $R4 == 1
      !insertmacro Refuse ${EXIT_NEWER_INSTALLED} "${PRODUCT} $R2 is installed, which is newer than this setup (${VERSION}). Uninstall it first to go back to ${VERSION}."
    ${EndIf}
  ${EndIf}
FunctionEnd

Var RemoveGame
Var RemoveSettings

Function un.onInit
  ${GetParameters} $R0
  StrCpy $RemoveGame ""
  StrCpy $RemoveSettings ""
  ClearErrors
  ${GetOptions} $R0 "/RemoveGame" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveGame " --remove-game"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/RemoveSettings" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveSettings " --remove-settings"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\${HELPER}"
    !insertmacro WaitForLauncherToEnd "$INSTDIR\${HELPER}"
  ${EndIf}
  ; Both questions keep by default, and in silent mode unless the command line says otherwise.
  ${IfNot} ${Silent}
    ${If} $RemoveGame == ""
      MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "Also remove the game's files?$\r$\n$\r$\nOnly the files the launcher installed are removed; files you added to the game folder stay." IDNO +2
      StrCpy $RemoveGame " --remove-game"
    ${EndIf}
    ${If} $RemoveSettings == ""
      MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "Also remove the launcher's settings (server, API key, game folder)?" IDNO +2
      StrCpy $RemoveSettings " --remove-settings"
    ${EndIf}
  ${EndIf}

  ; The helper takes the files launcher updates added, and the game and settings when asked; it
  ; knows where the settings put the game, and follows no link out of the game folder.
  ${If} ${FileExists} "$INSTDIR\${HELPER}"
    nsExec::Exec '"$INSTDIR\${HELPER}" --uninstall "$INSTDIR"$RemoveGame$RemoveSettings'
    Pop $0
    !insertmacro SetupLog "uninstall helper ended with $0"
  ${EndIf}

  Delete "$INSTDIR\${LAUNCHER}"
  Delete "$INSTDIR\${HELPER}"
  Delete "$INSTDIR\CHANGELOG.md"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\log.json"
  Delete "$INSTDIR\update-helper.log"
  Delete "$INSTDIR\client-update.lock"
  RMDir /r "$INSTDIR\.orvo-update"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${ENTRY}"
  !insertmacro SetupLog "uninstalled from $INSTDIR"
SectionEnd

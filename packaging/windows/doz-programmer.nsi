; The Windows installer: doz-programmer.exe and doz-flash.exe into Program Files, a
; Start-menu entry, an uninstaller that Windows lists, and a warning when FTDI's D2XX
; driver is missing. Built by the windows_installer target (packaging/windows/
; CMakeLists.txt), which passes:
;   VERSION      the project's version, as 1.0
;   VI_VERSION   the same with four numbers, as 1.0.0.0 (what version resources need)
;   PROGRAMS     the folder with the stripped doz-programmer.exe and doz-flash.exe
;   ICON         the project's icon (made from packaging/doz-programmer.svg)
;   OUTFILE      the installer to write
;   STAND_IN     defined when the build carries the stand-in firmware image
; /S installs and uninstalls silently.

!ifndef VERSION | VI_VERSION | PROGRAMS | ICON | OUTFILE
    !error "makensis needs -DVERSION -DVI_VERSION -DPROGRAMS -DICON -DOUTFILE"
!endif

; 64-bit like the programs: $PROGRAMFILES64 and $SYSDIR are then the system's own
; folders and the registry its 64-bit view, with no redirection to mind.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!define PRODUCT "DOZ Iviro programmer"
!define PUBLISHER "The DOZ Iviro programmer developers"
; One key for every version, so that installing another version replaces this one's entry.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\doz-programmer"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define DRIVER_URL "https://ftdichip.com/drivers/d2xx-drivers/"

!ifdef STAND_IN
    !define DISPLAY_NAME "${PRODUCT} (stand-in firmware image)"
!else
    !define DISPLAY_NAME "${PRODUCT}"
!endif

Name "${DISPLAY_NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "2026 ${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define INTRO "Setup installs the ${PRODUCT} ${VERSION}: doz-programmer, the window \
    with the large button, and doz-flash, for the command prompt and scripts.$\r$\n$\r$\n\
    Both reach the Orvane USB adapter through FTDI's D2XX driver (${DRIVER_URL}); \
    Setup warns when it is missing."
!ifdef STAND_IN
    !define MUI_WELCOMEPAGE_TITLE "This build carries the stand-in firmware image"
    !define MUI_WELCOMEPAGE_TEXT "It programs no real module: the image built into \
        these programs is a stand-in with the shape of release P.54, not the module's \
        real program, so they open test devices only and leave real adapters alone. \
        To program modules, install a build made with the real image.$\r$\n$\r$\n${INTRO}"
!else
    !define MUI_WELCOMEPAGE_TEXT "${INTRO}"
!endif
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\doz-programmer.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\INSTALL-DRIVER.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show how to install FTDI's driver"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

Function un.onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

; A running program can be neither replaced nor deleted. Setup and the uninstaller ask
; for it to be closed before they change anything, so that neither is half done (nor
; ends well with the old program left); silently they give up and change nothing.
!macro WAIT_CLOSED PROGRAM DONE
    ${Do}
        ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
            ${Break}
        ${EndIf}
        ClearErrors
        FileOpen $0 "$INSTDIR\${PROGRAM}" a ; for writing: refused while the program runs
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PROGRAM} is running. Close it, \
            then press Retry." /SD IDCANCEL IDRETRY +2
        Abort "${PROGRAM} is running; nothing was ${DONE}."
    ${Loop}
!macroend

Section "Programs"
    !insertmacro WAIT_CLOSED doz-programmer.exe installed
    !insertmacro WAIT_CLOSED doz-flash.exe installed
    SetOutPath "$INSTDIR"
    File "${PROGRAMS}\doz-programmer.exe"
    File "${PROGRAMS}\doz-flash.exe"
    File "${__FILEDIR__}\INSTALL-DRIVER.txt"
    File "${__FILEDIR__}\THIRD-PARTY.txt"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "${SHORTCUT}" "$INSTDIR\doz-programmer.exe" "" \
        "$INSTDIR\doz-programmer.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}: program a module"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\doz-programmer.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    SectionGetSize 0 $0 ; in KiB, as Windows reads EstimatedSize
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; FTDI's setup puts FTD2XX.DLL into the system folder. Without it the programs say
    ; so when they look for the adapter; installing them is still right, since the
    ; driver may come afterwards.
    ${IfNot} ${FileExists} "$SYSDIR\FTD2XX.DLL"
        DetailPrint "FTDI's D2XX driver is not installed (no FTD2XX.DLL in $SYSDIR)"
        MessageBox MB_OK|MB_ICONEXCLAMATION "FTDI's D2XX driver is not installed on this \
            computer (there is no FTD2XX.DLL in $SYSDIR).$\r$\n$\r$\n\
            doz-programmer and doz-flash need it to reach the Orvane USB adapter. \
            Download the D2XX driver's setup executable for Windows from FTDI:$\r$\n\
            ${DRIVER_URL}$\r$\n\
            run it as an administrator, then plug the adapter in.$\r$\n$\r$\n\
            The programs are installed all the same; INSTALL-DRIVER.txt in \
            $INSTDIR says the same." /SD IDOK
    ${EndIf}
SectionEnd


; Removes what the installer put there and nothing else: the folder goes only when it
; is empty then, so files the user left in it stay.
Section "Uninstall"
    !insertmacro WAIT_CLOSED doz-programmer.exe removed
    !insertmacro WAIT_CLOSED doz-flash.exe removed
    Delete "${SHORTCUT}"
    Delete "$INSTDIR\doz-programmer.exe"
    Delete "$INSTDIR\doz-flash.exe"
    Delete "$INSTDIR\INSTALL-DRIVER.txt"
    Delete "$INSTDIR\THIRD-PARTY.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

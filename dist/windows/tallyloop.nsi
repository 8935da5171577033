; SPDX-License-Identifier: GPL-3.0-or-later
; The Windows installer: the folder package under Program Files, Start-menu
; entries (the window, a console for pipegauge, the manual, the README and the
; licences), pipegauge on the system PATH if the user asks for it, and an
; uninstaller that Windows lists under installed programs.
; /S installs (and uninstalls) silently; /ADDTOPATH with /S adds the PATH
; entry too. Built by scripts/windows:
;   makensis -DVERSION=X.Y.Z -DPACKAGE_DIR=DIR -DICON=FILE.ico -DOUTFILE=FILE tallyloop.nsi
; A 64-bit installer for a 64-bit program: it runs where the program runs,
; and Wine's 64-bit-only prefix runs it too.
Target amd64-unicode

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tallyloop"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define MENU_DIR "$SMPROGRAMS\Tallyloop"

Name "Tallyloop ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tallyloop"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
; The GPL asks nothing of whoever only runs the program: the page informs, it
; does not make the user agree.
!define MUI_PAGE_HEADER_TEXT "Licences"
!define MUI_PAGE_HEADER_SUBTEXT "The free software licences of Tallyloop and of the libraries it ships."
!define MUI_LICENSEPAGE_TEXT_TOP "What this package holds, and under which licence:"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "These licences give you rights; none asks you to accept anything to use the programs. The full texts are installed in the licenses folder."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${PACKAGE_DIR}\licenses\README.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Tallyloop"
VIAddVersionKey "FileDescription" "Tallyloop ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Tallyloop developers"
VIAddVersionKey "LegalCopyright" "Free software under the GNU GPL, version 3 or later"

Var path_added

; The system PATH without the elements that name DIR, in $R0, and in $R1
; whether there was one; the elements keep their order, empty ones included.
; Elements compare without regard to case, as Windows compares paths.
; In: $R2 the PATH, $R3 DIR.
!macro PATH_WITHOUT prefix
Function ${prefix}PathWithout
    Push $R4
    Push $R5
    Push $R6
    Push $R7
    StrCpy $R0 ""
    StrCpy $R1 0
    StrCpy $R4 ""  ; the element being read
    StrCpy $R5 0   ; the position in the PATH
    StrCpy $R7 1   ; no element kept yet
    next:
        StrCpy $R6 $R2 1 $R5
        StrCmp $R6 "" element
        StrCmp $R6 ";" element
        StrCpy $R4 "$R4$R6"
        IntOp $R5 $R5 + 1
        Goto next
    element:
        StrCmp $R4 $R3 0 keep
        StrCpy $R1 1
        Goto after
    keep:
        StrCmp $R7 1 0 +3
        StrCpy $R0 $R4
        Goto +2
        StrCpy $R0 "$R0;$R4"
        StrCpy $R7 0
    after:
        StrCmp $R6 "" done
        StrCpy $R4 ""
        IntOp $R5 $R5 + 1
        Goto next
    done:
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
FunctionEnd
!macroend
!insertmacro PATH_WITHOUT ""
!insertmacro PATH_WITHOUT "un."

Section "Tallyloop and pipegauge (with manuals, licences)" SecMain
    SectionIn RO
    SetOutPath "$INSTDIR"
    File /r "${PACKAGE_DIR}/*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    ; The single entry and the plain-text README of earlier installers.
    Delete "$SMPROGRAMS\Tallyloop.lnk"
    Delete "$INSTDIR\README.txt"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tallyloop"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tallyloop developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tallyloop.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Start-menu entries" SecMenu
    CreateDirectory "${MENU_DIR}"
    SetOutPath "$INSTDIR"
    CreateShortcut "${MENU_DIR}\Tallyloop.lnk" "$INSTDIR\tallyloop.exe"
    ; A console in the install folder with pipegauge's help on screen, and
    ; the folder first on its PATH so that pipegauge is found after a cd.
    CreateShortcut "${MENU_DIR}\pipegauge console.lnk" "$SYSDIR\cmd.exe" \
        '/K "set "PATH=$INSTDIR;%PATH%" && pipegauge.exe --help"' "$INSTDIR\pipegauge.exe" 0
    CreateShortcut "${MENU_DIR}\pipegauge manual.lnk" "$INSTDIR\doc\pipegauge.html"
    CreateShortcut "${MENU_DIR}\Tallyloop manual.lnk" "$INSTDIR\doc\tallyloop.html"
    CreateShortcut "${MENU_DIR}\README.lnk" "$INSTDIR\doc\README.html"
    CreateShortcut "${MENU_DIR}\Licences.lnk" "$INSTDIR\licenses\README.txt"
SectionEnd

; The PATH is changed only where the installer can hold it whole: NSIS's
; strings hold ${NSIS_MAX_STRLEN} characters, and a longer PATH written back
; would lose its end.
Section /o "pipegauge on the PATH (for every console)" SecPath
    ClearErrors
    ReadRegStr $R2 HKLM "${ENVIRONMENT_KEY}" "Path"
    IfErrors too_long
    ; The PATH, a ";", the folder and the string's end must fit.
    StrLen $0 $R2
    StrLen $1 $INSTDIR
    IntOp $0 $0 + $1
    IntOp $0 $0 + 2
    IntCmp $0 ${NSIS_MAX_STRLEN} 0 0 too_long
    StrCpy $R3 $INSTDIR
    Call PathWithout
    StrCmp $R1 1 0 +3
    DetailPrint "The PATH already holds $INSTDIR"
    Goto done
    StrCmp $R2 "" 0 +3
    StrCpy $R2 $INSTDIR
    Goto +2
    StrCpy $R2 "$R2;$INSTDIR"
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $R2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 1
    StrCpy $path_added 1
    DetailPrint "Added $INSTDIR to the PATH"
    Goto done
    too_long:
    DetailPrint "The PATH was left as it is: too long for the installer to change safely"
    MessageBox MB_ICONEXCLAMATION|MB_OK "The system PATH is too long for this installer to change safely, so it was left as it is. To run pipegauge from any console, add $INSTDIR to the PATH yourself (System > About > Advanced system settings > Environment Variables)." /SD IDOK
    done:
SectionEnd

Function .onInit
    SetRegView 64
    SetShellVarContext all
    StrCpy $path_added 0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/ADDTOPATH" $1
    IfErrors +2
    SectionSetFlags ${SecPath} ${SF_SELECTED}
FunctionEnd

Function .onInstSuccess
    StrCmp $path_added 1 0 +2
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Uninstall"
    ; The PATH entry, only if this installer added it.
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
    StrCmp $0 1 0 path_done
    ClearErrors
    ReadRegStr $R2 HKLM "${ENVIRONMENT_KEY}" "Path"
    IfErrors path_left
    ; A PATH that grew past what a string holds could come back cut short.
    StrLen $0 $R2
    IntOp $0 $0 + 1
    IntCmp $0 ${NSIS_MAX_STRLEN} path_left 0 path_left
    StrCpy $R3 $INSTDIR
    Call un.PathWithout
    StrCmp $R1 1 0 path_done
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $R0
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    Goto path_done
    path_left:
    DetailPrint "The PATH was left as it is: too long to change safely; remove $INSTDIR from it yourself"
    path_done:

    Delete "${MENU_DIR}\Tallyloop.lnk"
    Delete "${MENU_DIR}\pipegauge console.lnk"
    Delete "${MENU_DIR}\pipegauge manual.lnk"
    Delete "${MENU_DIR}\Tallyloop manual.lnk"
    Delete "${MENU_DIR}\README.lnk"
    Delete "${MENU_DIR}\Licences.lnk"
    RMDir "${MENU_DIR}"
    Delete "$SMPROGRAMS\Tallyloop.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; What the package put there, and the folders if then empty: never the
    ; whole folder, which a user may have pointed at one holding other files.
    Delete "$INSTDIR\platforms\*.dll"
    Delete "$INSTDIR\styles\*.dll"
    RMDir "$INSTDIR\platforms"
    RMDir "$INSTDIR\styles"
    ; doc\ holds the package's pages and whatever pictures they show.
    Delete "$INSTDIR\doc\*.*"
    RMDir "$INSTDIR\doc"
    Delete "$INSTDIR\licenses\Tallyloop\*.txt"
    Delete "$INSTDIR\licenses\libusb\*.txt"
    Delete "$INSTDIR\licenses\Qt\*.txt"
    Delete "$INSTDIR\licenses\compiler-runtime\*.txt"
    Delete "$INSTDIR\licenses\README.txt"
    RMDir "$INSTDIR\licenses\Tallyloop"
    RMDir "$INSTDIR\licenses\libusb"
    RMDir "$INSTDIR\licenses\Qt"
    RMDir "$INSTDIR\licenses\compiler-runtime"
    RMDir "$INSTDIR\licenses"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\tallyloop.exe"
    Delete "$INSTDIR\pipegauge.exe"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd

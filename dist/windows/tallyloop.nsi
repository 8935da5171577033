; SPDX-License-Identifier: GPL-3.0-or-later
; The Windows installer: the folder package under Program Files, a Start-menu
; entry, and an uninstaller that Windows lists under installed programs.
; /S installs (and uninstalls) silently. Built by scripts/windows:
;   makensis -DVERSION=X.Y.Z -DPACKAGE_DIR=DIR -DOUTFILE=FILE tallyloop.nsi
; A 64-bit installer for a 64-bit program: it runs where the program runs,
; and Wine's 64-bit-only prefix runs it too.
Target amd64-unicode

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tallyloop"

Name "Tallyloop ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tallyloop"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Tallyloop"
    SetOutPath "$INSTDIR"
    File /r "${PACKAGE_DIR}/*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Tallyloop.lnk" "$INSTDIR\tallyloop.exe"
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

Section "Uninstall"
    Delete "$SMPROGRAMS\Tallyloop.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; What the package put there, and the folders if then empty: never the
    ; whole folder, which a user may have pointed at one holding other files.
    Delete "$INSTDIR\platforms\*.dll"
    Delete "$INSTDIR\styles\*.dll"
    RMDir "$INSTDIR\platforms"
    RMDir "$INSTDIR\styles"
    Delete "$INSTDIR\tallyloop.exe"
    Delete "$INSTDIR\pipegauge.exe"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
SectionEnd

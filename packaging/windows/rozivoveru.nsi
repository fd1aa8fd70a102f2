; The Windows installer of 上网认证, made by the build's "installer" target:
;
;   cmake --build <windows build> --target installer
;   -> <windows build>/rozivoveru-<version>-setup.exe
;
; It installs for the user who runs it, without administrator rights, into
; %LOCALAPPDATA%\Programs\rozivoveru, so the program's own updater can later
; replace the program there. Command line (besides NSIS's /S and /D=<dir>,
; which must come last):
;   /DESKTOP=1        a desktop shortcut also when silent (/DESKTOP=0: none)
;   /SERVER=host[:port], /AUTOSTART=0|1, /AUTOLOGIN=0|1
;                     write defaults.ini beside the program (the defaults a
;                     user without settings starts from; README.md). Any of
;                     them writes the file anew with just those keys; an
;                     install with none of them leaves an existing file.
; The uninstaller keeps the user's settings unless it is given /PURGE.
;
; makensis is given (-D): VERSION (ROZ_VERSION), VERSION4 (four numbers for
; Windows' version fields), EXE (the built rozivoveru.exe), ICON (its .ico)
; and OUTFILE. The script is UTF-8: run makensis with -INPUTCHARSET UTF8.

Unicode true
; The program is a 64-bit one; so is its installer, which then reads and
; writes the same registry view and folders as the program.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all
SetCompressor /SOLID lzma

!ifndef VERSION | VERSION4 | EXE | ICON | OUTFILE
  !error "makensis needs -DVERSION= -DVERSION4= -DEXE= -DICON= -DOUTFILE= (use the build's installer target)"
!endif

!define PRODUCT "上网认证"
!define PUBLISHER "Tamrix"
!define PROGRAM "rozivoveru.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\rozivoveru"
; The value the program writes when the user ticks 开机启动.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "rozivoveru"
; The user's settings and the pictures from the server (the program's
; config and ui packages): kept by an upgrade and an uninstall, removed by
; /PURGE.
!define SETTINGS_DIR "$LOCALAPPDATA\Tamrix"
!define PICTURES_DIR "$APPDATA\rozivoveru"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\rozivoveru"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "启动上网认证"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"

Var Server
Var AutoStart
Var AutoLogin
Var WriteDefaults
Var Purge

; ---- installing ----

Section "上网认证" SecProgram
  SectionIn RO
  ; The new program's own --quit asks a running client (window or console
  ; mode, of any install) to log off and end, and waits for its process to
  ; be gone: its file is free to replace afterwards, and no session is left
  ; running on the server.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=${PROGRAM}" "${EXE}"
  DetailPrint "正在退出运行中的上网认证..."
  ExecWait '"$PLUGINSDIR\${PROGRAM}" --quit' $0

  SetOutPath "$INSTDIR"
  Call CopyProgram
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  Call WriteDefaultsFile

  ; The working directory of the shortcuts is the install directory (the
  ; SetOutPath above).
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  IntFmt $1 "0x%08X" $1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1
SectionEnd

Section "桌面快捷方式" SecDesktop
  SetOutPath "$INSTDIR"
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
SectionEnd

; Copies the program into place. A client that did not end (one from before
; --quit existed, or one that hangs) keeps its file locked: tried again for a
; few seconds, then the user is asked; a silent install gives up with exit
; status 2 and the old program left whole.
Function CopyProgram
  StrCpy $1 0
  ${Do}
    ClearErrors
    CopyFiles /SILENT "$PLUGINSDIR\${PROGRAM}" "$INSTDIR"
    ${IfNot} ${Errors}
      Return
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 10
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "无法写入 $INSTDIR\${PROGRAM}。$\r$\n上网认证可能仍在运行, 请退出它后点击“重试”。" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
      retry:
      StrCpy $1 0
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

; defaults.ini beside the program, from the command line's /SERVER,
; /AUTOSTART and /AUTOLOGIN (checked in .onInit).
Function WriteDefaultsFile
  ${If} $WriteDefaults != 1
    Return
  ${EndIf}
  ClearErrors
  FileOpen $1 "$INSTDIR\defaults.ini" w
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION "无法写入 $INSTDIR\defaults.ini" /SD IDOK
    Return
  ${EndIf}
  ${If} $Server != ""
    FileWrite $1 "server=$Server$\r$\n"
  ${EndIf}
  ${If} $AutoStart != ""
    FileWrite $1 "autostart=$AutoStart$\r$\n"
  ${EndIf}
  ${If} $AutoLogin != ""
    FileWrite $1 "autologin=$AutoLogin$\r$\n"
  ${EndIf}
  FileClose $1
FunctionEnd

; $0: the text; $1 on return: 1 when it is a non-empty host[:port] made of
; letters, digits and . : [ ] - alone, else 0. The program checks the host
; and port properly; this only keeps the value one line of one key, whatever
; was typed after /SERVER=.
Function CheckServerText
  StrCpy $1 0
  StrLen $2 $0
  ${If} $2 == 0
  ${OrIf} $2 > 300
    Return
  ${EndIf}
  StrCpy $3 0
  ${Do}
    StrCpy $4 $0 1 $3
    ${If} $4 == ""
      ${Break}
    ${EndIf}
    ; StrCmp is case-insensitive, so a-z covers A-Z too.
    StrCpy $5 "abcdefghijklmnopqrstuvwxyz0123456789.:[]-"
    StrCpy $6 0
    ${Do}
      StrCpy $7 $5 1 $6
      ${If} $7 == ""
        Return
      ${EndIf}
      ${If} $7 == $4
        ${Break}
      ${EndIf}
      IntOp $6 $6 + 1
    ${Loop}
    IntOp $3 $3 + 1
  ${Loop}
  StrCpy $1 1
FunctionEnd

; $0: the option ("/AUTOSTART="); $1 on return: its value, "" when it was
; not given. Anything but 0 or 1 stops the install.
Function SwitchOption
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 $0 $1
  ${If} ${Errors}
    StrCpy $1 ""
    Return
  ${EndIf}
  ${If} $1 != "0"
  ${AndIf} $1 != "1"
    MessageBox MB_OK|MB_ICONSTOP "参数 $0 的值须为0或1" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  StrCpy $WriteDefaults 1
FunctionEnd

Function .onInit
  SetShellVarContext current
  StrCpy $WriteDefaults 0
  ${GetParameters} $R0

  ClearErrors
  ${GetOptions} $R0 "/SERVER=" $Server
  ${If} ${Errors}
    StrCpy $Server ""
  ${Else}
    StrCpy $0 $Server
    Call CheckServerText
    ${If} $1 != 1
      MessageBox MB_OK|MB_ICONSTOP "参数 /SERVER 的值无效, 应为 主机名[:端口]、IPv4地址[:端口] 或 [IPv6地址][:端口]" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $WriteDefaults 1
  ${EndIf}
  StrCpy $0 "/AUTOSTART="
  Call SwitchOption
  StrCpy $AutoStart $1
  StrCpy $0 "/AUTOLOGIN="
  Call SwitchOption
  StrCpy $AutoLogin $1

  ; The desktop shortcut: offered ticked on the components page, left out
  ; of a silent install unless /DESKTOP=1 asks for it.
  ClearErrors
  ${GetOptions} $R0 "/DESKTOP=" $R1
  ${If} ${Errors}
    StrCpy $R1 ""
  ${EndIf}
  ${If} ${Silent}
    ${If} $R1 != "1"
      !insertmacro UnselectSection ${SecDesktop}
    ${EndIf}
  ${ElseIf} $R1 == "0"
    !insertmacro UnselectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

; ---- uninstalling ----

Section "Uninstall"
  ; The installed program is of this installer or newer (the updater only
  ; moves forward), so it knows --quit.
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    DetailPrint "正在退出运行中的上网认证..."
    ExecWait '"$INSTDIR\${PROGRAM}" --quit' $0
  ${EndIf}

  ; Only the files the installer and the updater put here (the updater
  ; keeps the previous program as .bak, a failed one as .failed, and writes
  ; under a temporary name first): never the whole directory, which the
  ; user may have chosen to be one with other things in it.
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\${PROGRAM}.bak"
  Delete "$INSTDIR\${PROGRAM}.failed"
  Delete "$INSTDIR\.${PROGRAM}.tmp-*"
  Delete "$INSTDIR\defaults.ini"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ${If} $Purge == 1
    DetailPrint "正在删除用户设置..."
    Delete "${SETTINGS_DIR}\tamrix_config.dat"
    Delete "${SETTINGS_DIR}\.tamrix_config.dat.tmp-*"
    RMDir "${SETTINGS_DIR}"
    Delete "${PICTURES_DIR}\logo.png"
    Delete "${PICTURES_DIR}\icon.png"
    RMDir "${PICTURES_DIR}"
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $Purge 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

@echo off
rem Halvane: first logon after an unattended install. Leaves a marker the host
rem looks for over SSH, once OpenSSH Server is set up in Windows.
set HLVDATA=%ProgramData%\Halvane
mkdir "%HLVDATA%" 2>nul
set LOG=%HLVDATA%\first-logon.log
echo start %DATE% %TIME% > "%LOG%"
powercfg /change standby-timeout-ac 0
powercfg /change monitor-timeout-ac 0
echo done %DATE% %TIME% > "%HLVDATA%\setup-complete.txt"
echo end %DATE% %TIME% >> "%LOG%"

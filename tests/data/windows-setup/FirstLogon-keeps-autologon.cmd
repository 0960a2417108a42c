@echo off
rem Halvane: first logon after an unattended install. Runs the guest tools
rem installer quietly, then leaves a marker the host looks for over SSH.
set HLVDATA=%ProgramData%\Halvane
mkdir "%HLVDATA%" 2>nul
set LOG=%HLVDATA%\first-logon.log
echo start %DATE% %TIME% > "%LOG%"
powercfg /change standby-timeout-ac 0
powercfg /change monitor-timeout-ac 0
set DRV=
for %%d in (D E F G H I J K L M N O P Q R S T U V W X Y Z) do if not defined DRV if exist %%d:\Install-Halvane-Drivers.cmd for /f %%v in ('vol %%d: 2^>nul ^| findstr /i /c:" HALVANE-DRIVERS"') do set DRV=%%d:
if not defined DRV (echo drivers disc not found >> "%LOG%" & goto done)
echo drivers disc %DRV% >> "%LOG%"
rem OpenSSH comes from Windows Update, so wait for the network first (about 3 minutes
rem at most). ping as the delay: timeout does not wait when stdin is not a console.
set N=0
:waitnet
ping -n 1 -w 2000 www.msftconnecttest.com >nul 2>&1 && goto run
set /a N+=1
if %N% geq 60 (echo network not ready, continuing >> "%LOG%" & goto run)
ping -n 4 127.0.0.1 >nul
goto waitnet
:run
call "%DRV%\Install-Halvane-Drivers.cmd" /quiet < nul >> "%LOG%" 2>&1
echo installer exit %ERRORLEVEL% %DATE% %TIME% >> "%LOG%"
:done
echo done %DATE% %TIME% > "%HLVDATA%\setup-complete.txt"
echo end %DATE% %TIME% >> "%LOG%"

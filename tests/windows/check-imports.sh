#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows does not ship, so
# that the program stays one file. Usage: check-imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1
program=$2
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
if [ -z "$dlls" ]; then
  echo "no imports found in $program" >&2
  exit 1
fi
echo "$dlls"
status=0
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | shell32.dll | ws2_32.dll | mswsock.dll | advapi32.dll | \
      user32.dll | ntdll.dll | bcrypt.dll | crypt32.dll | winhttp.dll | iphlpapi.dll | \
      api-ms-win-*.dll) ;;
    *)
      echo "$program imports $dll, which Windows does not ship" >&2
      status=1
      ;;
  esac
done <<<"$dlls"
exit $status

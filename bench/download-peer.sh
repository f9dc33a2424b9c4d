#!/bin/sh
# The peer of `qz7maintd --download`: the same POST by curl into a file, the signature from the
# response header checked by openssl, and the CRC-32 of the file (python3 zlib.crc32, streaming)
# compared with the declared one.
#   download-peer.sh URL REQUEST-FILE PUBLIC-KEY TARGET
set -eu
url=$1 request=$2 key=$3 out=$4
curl -s -D "$out.head" -o "$out" -H 'Content-Type: application/json' --data-binary @"$request" "$url"
tr -d '\r' <"$out.head" | sed -n 's/^X-Content-Signature: *//p' | base64 -d >"$out.sig"
openssl dgst -sha256 -verify "$key" -signature "$out.sig" "$out" >/dev/null
crc=$(tr -d '\r' <"$out.head" | sed -n 's/^X-Content-CRC32: *//p')
/usr/bin/python3 -c '
import sys, zlib
crc = 0
with open(sys.argv[1], "rb", buffering=0) as f:
    while True:
        b = f.read(1 << 20)
        if not b:
            break
        crc = zlib.crc32(b, crc)
sys.exit(0 if crc == int(sys.argv[2]) else 1)
' "$out" "$crc"

#!/bin/sh
# SPDX-License-Identifier: ISC
# The peer of `qz7maintd --download`: the same POST by curl into a file, the signature from the
# response header checked by openssl, and the CRC-32 of the file (zlib's, streaming) compared
# with the declared one.
#   download-peer.sh CURL CRC32-PROGRAM URL REQUEST-FILE PUBLIC-KEY TARGET
set -eu
curl=$1 crc32=$2 url=$3 request=$4 key=$5 out=$6
"$curl" -s -D "$out.head" -o "$out" -H 'Content-Type: application/json' --data-binary @"$request" "$url"
tr -d '\r' <"$out.head" | sed -n 's/^X-Content-Signature: *//p' | base64 -d >"$out.sig"
openssl dgst -sha256 -verify "$key" -signature "$out.sig" "$out" >/dev/null
crc=$(tr -d '\r' <"$out.head" | sed -n 's/^X-Content-CRC32: *//p')
"$crc32" "$out" "$crc"

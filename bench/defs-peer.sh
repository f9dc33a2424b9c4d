# SPDX-License-Identifier: ISC
# The peer of the --defs benchmark: what a shell script does to get the same definitions
# (the demo gateway's files in the tool's order, the same getter, the one-line files).
d=$1
. "${d}qz7platform.defs"
[ -f "${d}qz7platform-$PLATFORM_IDENTIFIER.defs" ] && . "${d}qz7platform-$PLATFORM_IDENTIFIER.defs"
# A getter is a shell command line: run it with /bin/sh -c as the tool must (argument "eval"
# runs it in a subshell of this script instead, one process less).
if [ "${2:-}" = eval ]; then
    PRODUCT_IDENTIFIER=$(eval "$PLATFORM_PRODUCT_IDENTIFIER_GETTER" 2>/dev/null)
else
    PRODUCT_IDENTIFIER=$(/bin/sh -c "$PLATFORM_PRODUCT_IDENTIFIER_GETTER" 2>/dev/null)
fi
. "${d}qz7product.defs"
[ -f "${d}qz7product-$PRODUCT_IDENTIFIER.defs" ] && . "${d}qz7product-$PRODUCT_IDENTIFIER.defs"
read -r PRODUCER <"${d}qz7producer"
read -r FIRMWARE_FEED <"${d}qz7feed"
read -r FIRMWARE_VERSION <"${d}qz7version"
[ -f "${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs" ] && . "${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs"
set

# SPDX-License-Identifier: ISC
# The peer of the start-up benchmark: what a shell script does to get the unit's definitions
# as the tool does, in the tool's order: the .defs files and one-line files of the definitions
# directory and the device paths, the getter run by /bin/sh -c (stderr to /dev/null, output
# trimmed), then every variable printed with `set`. Run by dash or busybox sh: PEER DEFSDIR.
# Every value from the files and the getter comes out as the tool's; what the tool computes
# besides (the unit values from the interface, the derived links, the time, the automatic
# check's state) the script leaves out.
d=$1
line() { # line VAR FILE: the first line of FILE, trimmed, when it has one
    [ -r "$2" ] || return 1
    IFS= read -r _l <"$2" || [ -n "$_l" ] || return 1
    _l=${_l#"${_l%%[![:space:]]*}"}
    _l=${_l%"${_l##*[![:space:]]}"}
    eval "$1=\$_l"
}
getter() { # getter VAR COMMAND
    _o=$(/bin/sh -c "$2" 2>/dev/null)
    _o=${_o#"${_o%%[![:space:]]*}"}
    _o=${_o%"${_o##*[![:space:]]}"}
    [ -n "$_o" ] && eval "$1=\$_o"
}
[ -r "${d}qz7platform.defs" ] && . "${d}qz7platform.defs"
[ -n "${PLATFORM_IDENTIFIER_GETTER+x}" ] && getter PLATFORM_IDENTIFIER "$PLATFORM_IDENTIFIER_GETTER"
[ -n "${PLATFORM_IDENTIFIER+x}" ] && [ -r "${d}qz7platform-$PLATFORM_IDENTIFIER.defs" ] &&
    . "${d}qz7platform-$PLATFORM_IDENTIFIER.defs"
line PLATFORM_COMPUTINGMODULE /tmp/qz7-computing-module
[ -n "${PLATFORM_PRODUCT_IDENTIFIER_GETTER+x}" ] &&
    getter PRODUCT_IDENTIFIER "$PLATFORM_PRODUCT_IDENTIFIER_GETTER"
[ -r "${d}qz7product.defs" ] && . "${d}qz7product.defs"
[ -z "${PRODUCT_IDENTIFIER+x}" ] && [ -n "${PLATFORM_IDENTIFIER+x}" ] &&
    [ -r "${d}qz7product-default_$PLATFORM_IDENTIFIER.defs" ] && . "${d}qz7product-default_$PLATFORM_IDENTIFIER.defs"
[ -z "${PRODUCT_IDENTIFIER+x}" ] && [ -r "${d}qz7product-default.defs" ] && . "${d}qz7product-default.defs"
[ -n "${PRODUCT_IDENTIFIER+x}" ] && [ -r "${d}qz7product-$PRODUCT_IDENTIFIER.defs" ] &&
    . "${d}qz7product-$PRODUCT_IDENTIFIER.defs"
if [ -n "${PRODUCER_GETTER+x}" ]; then getter PRODUCER "$PRODUCER_GETTER"; else line PRODUCER "${d}qz7producer"; fi
: "${PRODUCER:=unknown}"
line FIRMWARE_FEED "${d}qz7feed"
line FIRMWARE_VERSION "${d}qz7version"
if ! line STATUS_USER_LEVEL /tmp/qz7userlevel && ! line STATUS_USER_LEVEL /flash/qz7userlevel; then
    if [ -n "${PRODUCT_DEFAULT_USER_LEVEL+x}" ]; then STATUS_USER_LEVEL=$PRODUCT_DEFAULT_USER_LEVEL
    elif [ "${FIRMWARE_FEED-}" = prod ]; then STATUS_USER_LEVEL=0
    else STATUS_USER_LEVEL=1; fi
fi
[ -n "${PLATFORM_VARIANT_GETTER+x}" ] && { getter PRODUCT_VARIANT "$PLATFORM_VARIANT_GETTER" || PRODUCT_VARIANT=0; }
[ -n "${PRODUCT_VARIANT+x}" ] && [ -r "${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs" ] &&
    . "${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs"
[ -r /flash//qz7custom.defs ] && . /flash//qz7custom.defs
line STATUS_NEXT_FIRMWARE /flash/qz7nextversion || STATUS_NEXT_FIRMWARE=
set

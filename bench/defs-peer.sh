d=$1
. ${d}qz7platform.defs
[ -n "$PLATFORM_IDENTIFIER" ] && [ -f ${d}qz7platform-$PLATFORM_IDENTIFIER.defs ] && . ${d}qz7platform-$PLATFORM_IDENTIFIER.defs
PRODUCT_IDENTIFIER=$(sh -c "$PLATFORM_PRODUCT_IDENTIFIER_GETTER" 2>/dev/null)
for f in qz7product.defs qz7product-$PRODUCT_IDENTIFIER.defs; do [ -f $d$f ] && . $d$f; done
read FIRMWARE_FEED < ${d}qz7feed; read FIRMWARE_VERSION < ${d}qz7version
[ -f ${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs ] && . ${d}qz7variant-$PRODUCT_IDENTIFIER-$PRODUCT_VARIANT.defs
set

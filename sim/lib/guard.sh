# SPDX-License-Identifier: ISC
# Sourced by the gateway's scripts (POSIX sh). Nothing here may ever act on the host: every
# script that mounts, deletes or configures interfaces first proves that it runs inside the
# private namespaces that sim/run made.

# qz7sim_in_namespaces: true when both the mount and the network namespace differ from the
# host's (recorded by sim/run in QZ7_SIM_HOST_NS before unsharing) and the root mount does
# not propagate, so no mount made here can reach the host.
qz7sim_in_namespaces() {
    [ -n "${QZ7_SIM_HOST_NS:-}" ] || { echo "${0##*/}: QZ7_SIM_HOST_NS is not set: not started by sim/run" >&2; return 1; }
    _qz7_mnt=$(readlink /proc/self/ns/mnt) && _qz7_net=$(readlink /proc/self/ns/net) || {
        echo "${0##*/}: cannot read this process's namespaces" >&2; return 1; }
    case " $QZ7_SIM_HOST_NS " in
        *" $_qz7_mnt "*|*" $_qz7_net "*)
            echo "${0##*/}: still in the host's namespaces ($_qz7_mnt $_qz7_net)" >&2; return 1 ;;
    esac
    # Optional fields sit between field 7 and the "-" separator; "shared:N" marks propagation.
    if awk '$5 == "/" { for (i = 7; i <= NF && $i != "-"; i++) if ($i ~ /^shared:/) bad = 1 }
            END { exit bad ? 0 : 1 }' /proc/self/mountinfo; then
        echo "${0##*/}: the root mount propagates to other namespaces" >&2; return 1
    fi
    return 0
}

# qz7sim_in_gateway: inside the namespaces and after the gateway's root was built (the
# marker exists only on the gateway's own /run tmpfs).
qz7sim_in_gateway() {
    qz7sim_in_namespaces || return 1
    [ -f "${QZ7_SIM_STATE:-/run/qz7sim}/gateway" ] || {
        echo "${0##*/}: no gateway marker under ${QZ7_SIM_STATE:-/run/qz7sim}: not inside the simulated gateway" >&2
        return 1; }
}

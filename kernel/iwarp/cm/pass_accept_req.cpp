// What a connection request (PASS_ACCEPT_REQ) names: the addresses and ports of the
// SYN the adapter took, from the Ethernet, IP and TCP headers behind the request; and
// what a SYN's TCP options say, for the request filter mode builds from a SYN.
#include "iwarp/cm/passive.h"

#include <g7_tcp_offload_formats.h>

#include "iwarp/tid_table.h"

namespace {

// The header-lengths word's encoding changed with the G9 generation (code 0x60 on).
BOOLEAN _IsG9(UCHAR chip_version) { return chip_version >= 0x60; }

}  // namespace

BOOLEAN get_4tuple(const UCHAR* req, ULONG len, UCHAR chip_version, xriw_4tuple* tuple)
{
    if (len < G7NIC_PASS_ACCEPT_REQ_SIZE) return FALSE;
    const ULONG lengths = G7GetBe32(req + G7NIC_PASS_ACCEPT_HDR_LENGTHS);
    ULONG eth, ip;
    if (_IsG9(chip_version)) {
        eth = lengths >> 24 & 0xFF;
        ip = lengths >> 14 & 0x3FF;
    } else {
        eth = lengths >> 26 & 0x3F;
        ip = lengths >> 16 & 0x3FF;
    }
    const ULONG ip_off = G7NIC_PASS_ACCEPT_REQ_SIZE + eth;
    const ULONG tcp_off = ip_off + ip;
    if (ip_off >= len || tcp_off + 4 > len) return FALSE;
    RtlZeroMemory(tuple, sizeof(*tuple));
    const UCHAR version = req[ip_off] >> 4;
    if (version == 4 && ip >= 20) {
        tuple->family = TID_FAMILY_IPV4;
        RtlCopyMemory(tuple->peer_ip, req + ip_off + 12, 4);
        RtlCopyMemory(tuple->local_ip, req + ip_off + 16, 4);
    } else if (version == 6 && ip >= 40) {
        tuple->family = TID_FAMILY_IPV6;
        RtlCopyMemory(tuple->peer_ip, req + ip_off + 8, 16);
        RtlCopyMemory(tuple->local_ip, req + ip_off + 24, 16);
    } else {
        return FALSE;
    }
    RtlCopyMemory(&tuple->peer_port, req + tcp_off, 2);
    RtlCopyMemory(&tuple->local_port, req + tcp_off + 2, 2);
    return TRUE;
}

void parse_syn_tcp_options(const UCHAR* opt, ULONG length, BOOLEAN syn, xriw_syn_options* out)
{
    RtlZeroMemory(out, sizeof(*out));
    ULONG i = 0;
    while (i < length) {
        const UCHAR kind = opt[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= length) break;
        const UCHAR len = opt[i + 1];
        if (len < 2 || len > length - i) break;
        if (kind == 2 && len == 4 && syn) out->mss = G7GetBe16(opt + i + 2);
        if (kind == 3 && len == 3 && syn) {
            out->has_wscale = TRUE;
            out->wscale = opt[i + 2] < 14 ? opt[i + 2] : 14;
        }
        if (kind == 4 && len == 2 && syn) out->sack_permitted = TRUE;
        if (kind == 8 && len == 10) out->timestamps = TRUE;
        if (kind == 5 && !syn && len >= 2 && (len - 2) % 8 == 0) out->sack_blocks = TRUE;
        i += len;
    }
}

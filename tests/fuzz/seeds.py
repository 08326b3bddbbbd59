#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/: a few well-formed inputs per target in
the input format its file describes, from which the fuzzer mutates. Run it again after
changing a format. The inputs of mended findings sit beside these seeds under names of
their own; this script neither writes nor removes them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be24(v):
    return struct.pack(">I", v & 0xFFFFFF)[1:]


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def text(*items):
    return b"".join(i.encode() + b"\0" for i in items)


# --- iSCSI: a Basic Header Segment of a target's PDU.
def bhs(opcode, flags=0x80, itt=0xFFFFFFFF, ttt=0xFFFFFFFF, statsn=100, expcmdsn=13, maxcmdsn=30, datasn=0,
        offset=0, residual=0, b2=0, b3=0, data_length=0, tsih=0):
    h = bytearray(48)
    h[0] = opcode
    h[1] = flags
    h[2] = b2
    h[3] = b3
    h[5:8] = be24(data_length)
    h[14:16] = be16(tsih)
    h[16:20] = be32(itt)
    h[20:24] = be32(ttt)
    h[24:28] = be32(statsn)
    h[28:32] = be32(expcmdsn)
    h[32:36] = be32(maxcmdsn)
    h[36:40] = be32(datasn)
    h[40:44] = be32(offset)
    h[44:48] = be32(residual)
    return bytes(h)


def delivery(header, data=b""):
    """One receive call of iscsi_receive_fuzz: header run and data run."""
    return bytes([len(header)]) + le16(len(data)) + header + data


def padded(data):
    return data + b"\0" * ((4 - len(data) % 4) % 4)


def iscsi_receive():
    t = "iscsi_receive_fuzz"
    read = b"r" * 600
    write(t, "read_data_in_with_status", b"\0" + delivery(bhs(0x25, 0x81, itt=1, data_length=600), read))
    write(t, "read_in_two_pdus", b"\0" + delivery(bhs(0x25, 0x00, itt=1, data_length=300), read[:300]) +
          delivery(bhs(0x25, 0x81, itt=1, datasn=1, offset=300, data_length=300), read[300:]))
    write(t, "write_r2t_then_response", b"\0" +
          delivery(bhs(0x31, 0x80, itt=2, ttt=0x1234, residual=1000)) +
          delivery(bhs(0x21, 0x80, itt=2)))
    write(t, "write_unsolicited_immediate", bytes([0x0C]) +
          delivery(bhs(0x31, 0x80, itt=2, ttt=0x99, offset=512, residual=488)) +
          delivery(bhs(0x21, 0x80, itt=2)))
    write(t, "short_read_underflow", b"\0" +
          delivery(bhs(0x25, 0x83, itt=3, data_length=32, residual=32), b"s" * 32))
    write(t, "short_read_response_residual", b"\0" +
          delivery(bhs(0x25, 0x80, itt=3, data_length=16), b"s" * 16) +
          delivery(bhs(0x21, 0x82, itt=3, residual=48)))
    write(t, "check_condition_sense", b"\0" +
          delivery(bhs(0x21, 0x80, itt=1, b3=2, data_length=20), padded(be16(18) + bytes([0x70]) + b"\0" * 17)))
    split = bhs(0x25, 0x81, itt=1, data_length=600)
    write(t, "split_header_and_data", b"\0" + delivery(split[:20]) + delivery(split[20:], read[:300]) +
          delivery(b"", read[300:]))
    write(t, "header_digest", bytes([0x01]) + delivery(bhs(0x25, 0x81, itt=1, data_length=600) + b"\0\0\0\0", read))
    write(t, "nop_in_ping", b"\0" + delivery(bhs(0x20, 0x80, itt=0xFFFFFFFF, ttt=0xABCD, data_length=4), b"ping"))
    write(t, "async_logout_request", b"\0" + delivery(bhs(0x32, 0x80, b3=0, datasn=0x01000000 | 2)))
    write(t, "reject", b"\0" + delivery(bhs(0x3F, 0x80, b2=9, data_length=48), bhs(0x01, 0x80, itt=1)))
    write(t, "tmf_response", b"\0" + delivery(bhs(0x22, 0x80, itt=5)))
    write(t, "logout_response", b"\0" + delivery(bhs(0x26, 0x80, itt=3)))


def iscsi_login():
    t = "iscsi_login_fuzz"

    def pdu(header, data=b""):
        return bytearray(header) + le16(len(data)) + data

    operational = text("HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536",
                       "RDMAExtensions=Yes")
    final = bhs(0x23, 0x87, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38, tsih=0x1234)
    write(t, "normal_final", b"\0" + pdu(final, operational))
    write(t, "normal_two_steps", b"\0" + pdu(bhs(0x23, 0x05, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38),
                                             text("HeaderDigest=None", "DataDigest=None")) +
          pdu(bhs(0x23, 0x87, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38, tsih=0x1234),
              text("MaxRecvDataSegmentLength=8192", "RDMAExtensions=Yes")))
    write(t, "window_half_the_space", b"\0" + pdu(bhs(0x23, 0x87, itt=0, statsn=41, expcmdsn=0x10,
                                                      maxcmdsn=0x80000010, tsih=0x1234), operational))
    write(t, "redirect_ipv4", b"\0" + pdu(bhs(0x23, 0x80, b2=0, itt=0, statsn=41) [:36] + bytes([1, 1]) +
                                          b"\0" * 10, text("TargetAddress=10.1.2.3:3262,1")))
    write(t, "redirect_bad_ipv4", b"\0" + pdu(bhs(0x23, 0x80, itt=0, statsn=41)[:36] + bytes([1, 1]) + b"\0" * 10,
                                              text("TargetAddress=10.0.0.1.5")))
    write(t, "target_error", b"\0" + pdu(bhs(0x23, 0x80, itt=0, statsn=41)[:36] + bytes([3, 0]) + b"\0" * 10))
    sendtargets = bhs(0x24, 0x80, itt=1, ttt=0xFFFFFFFF, statsn=42, expcmdsn=8, maxcmdsn=39)
    write(t, "discovery_sendtargets", b"\1" + pdu(final, text("HeaderDigest=None", "DataDigest=None",
                                                                "MaxRecvDataSegmentLength=65536")) +
          pdu(sendtargets, text("TargetName=iqn.2026-12.test:a", "TargetAddress=127.0.0.1:3260,1")))
    write(t, "discovery_continued", b"\1" + pdu(final, text("HeaderDigest=None", "DataDigest=None")) +
          pdu(bhs(0x24, 0x40, itt=1, ttt=0x1234, statsn=42, expcmdsn=8, maxcmdsn=39),
              text("TargetName=iqn.2026-12.test:a")) +
          pdu(bhs(0x24, 0x80, itt=1, ttt=0xFFFFFFFF, statsn=43, expcmdsn=8, maxcmdsn=39),
              text("TargetAddress=127.0.0.1:3260,1")))
    chap = (pdu(bhs(0x23, 0x00, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38), text("AuthMethod=CHAP")) +
            pdu(bhs(0x23, 0x00, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38),
                text("CHAP_A=5", "CHAP_I=7", "CHAP_C=0x0123456789abcdef0123456789abcdef")) +
            pdu(bhs(0x23, 0x81, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38)) +
            pdu(final, operational))
    # A target's answer in parts (C set), each asked for by an empty request, the last
    # part with text and without.
    continued = bhs(0x23, 0x44, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38)
    write(t, "continued_answer", b"\0" + pdu(continued, operational[:13]) + pdu(continued, operational[13:40]) +
          pdu(final, operational[40:]))
    write(t, "continued_answer_empty_last", b"\0" + pdu(continued, operational) + pdu(final))
    # Our text in 64-byte chunks: the target's empty answer to each, then its answer.
    empty = bhs(0x23, 0x04, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38)
    write(t, "chunked_request", b"\x08" + pdu(empty) * 8 + pdu(final, operational))
    write(t, "chunked_request_answered_early", b"\x08" + pdu(empty) + pdu(final, operational))
    write(t, "chap_one_way", b"\2" + chap)
    write(t, "chap_two_way", b"\6" + chap[:-(48 + 2 + len(operational))] +
          pdu(bhs(0x23, 0x81, itt=0, statsn=41, expcmdsn=7, maxcmdsn=38),
              text("CHAP_N=iqn.2024-01.com.example:disk1", "CHAP_R=0x00112233445566778899aabbccddeeff")) +
          pdu(final, operational))


def iscsi_text():
    t = "iscsi_text_fuzz"
    write(t, "operational", b"\1" + text("HeaderDigest=None,CRC32C", "MaxRecvDataSegmentLength=8192",
                                          "MaxBurstLength=262144", "InitialR2T=No", "ImmediateData=Yes"))
    write(t, "security", b"\0" + text("AuthMethod=CHAP,None", "TargetAlias=disk", "TargetPortalGroupTag=1"))
    write(t, "full_feature", b"\2" + text("SendTargets=All", "TargetName=iqn.2026-12.test:a",
                                           "TargetAddress=[fe80::1]:3260,1"))
    write(t, "as_target", b"\5" + text("InitiatorName=iqn.x", "SessionType=Discovery", "MaxConnections=1"))
    write(t, "node_configuration", b"\3" + text("InitiatorName=iqn.2024-01.com.example:host1", "AuthMethod=CHAP",
                                                 'Auth_CHAP_Initiator="iqn.2024-01.com.example:host1":"secret-123456"',
                                                 "Auth_CHAP_Policy=Oneway"))
    write(t, "ranges_and_reject", b"\1" + text("IFMarkInt=1~65535", "OFMarker=Reject", "X-com.example=1"))


# --- NIC OIDs.
OID_GEN_SUPPORTED_LIST = 0x00010101
OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E
OID_GEN_VLAN_ID = 0x0001021C
OID_GEN_RECEIVE_SCALE_PARAMETERS = 0x00010204
OID_GEN_INTERRUPT_MODERATION = 0x00010209
OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES = 0x00010280
OID_GEN_RECEIVE_SCALE_PARAMETERS_V2 = 0x00010281
OID_GEN_XMIT_OK = 0x00020101
OID_GEN_STATISTICS = 0x00020106
OID_802_3_MULTICAST_LIST = 0x01010103
OID_OFFLOAD_ENCAPSULATION = 0x0101010A
OID_TCP_OFFLOAD_PARAMETERS = 0xFC01020C
OID_NDK_SET_STATE = 0x00010231
OID_NDK_STATISTICS = 0x00010232
OID_NDK_CONNECTIONS = 0x00010233
OID_PNP_SET_POWER = 0xFD010101
OID_PNP_QUERY_POWER = 0xFD010102
OID_RECEIVE_FILTER_ALLOCATE_QUEUE = 0x00010223
OID_RECEIVE_FILTER_FREE_QUEUE = 0x00010224
OID_RECEIVE_FILTER_QUEUE_PARAMETERS = 0x00010226
OID_RECEIVE_FILTER_SET_FILTER = 0x00010227
OID_RECEIVE_FILTER_CLEAR_FILTER = 0x00010228
OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE = 0x0001022B
QUERY, SET, METHOD, DIRECT, STATISTICS = 0, 1, 2, 4, 3
# The set-up byte of an adapter that offers VM queues (NDIS 6.85): with VLAN filtering,
# lookahead split, on a G8.
VMQ, VMQ_VLAN, VMQ_SPLIT, VMQ_G8 = 0x86, 0x40, 0x20, 0x10


def request(kind, oid, buffer=b"", length=None, input_length=None):
    length = len(buffer) if length is None else length
    out = bytes([kind, 255]) + le32(oid) + le16(length)
    if kind == METHOD:
        out += le16(len(buffer) if input_length is None else input_length)
    return out + buffer + b"\0" * (length - len(buffer))


def header(t, revision, size):
    return bytes([t, revision]) + le16(size)


def nic_oid():
    t = "nic_oid_fuzz"
    write(t, "queries", b"\6" + request(QUERY, OID_GEN_SUPPORTED_LIST, length=400) +
          request(QUERY, OID_GEN_VLAN_ID, length=4) + request(STATISTICS, OID_GEN_STATISTICS, length=152) +
          request(QUERY, OID_GEN_XMIT_OK, length=4) + request(QUERY, OID_NDK_CONNECTIONS, length=4) +
          request(DIRECT, OID_NDK_STATISTICS, length=248) + request(QUERY, OID_PNP_QUERY_POWER, le32(4)))
    write(t, "power_cycle_long_buffers", b"\6" + request(SET, OID_PNP_SET_POWER, le32(4) + b"\xee") +
          request(SET, OID_PNP_SET_POWER, le32(1) + b"\xee\xee\xee\xee") +
          request(SET, OID_PNP_SET_POWER, le32(1) + b"\xee"))
    write(t, "filters", b"\6" + request(SET, OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B)) +
          request(SET, OID_802_3_MULTICAST_LIST, bytes([1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2])) +
          request(SET, OID_802_3_MULTICAST_LIST, b"") + request(SET, OID_GEN_VLAN_ID, le32(5)))
    rss = (header(0x88, 1, 36) + le16(0) + le16(0) + le32(0x00000301) + le16(8) + le32(36) + le16(40) + le32(44) +
           b"\0" * 8 + b"\x5a" * 40)
    write(t, "rss", b"\6" + request(SET, OID_GEN_RECEIVE_SCALE_PARAMETERS, rss) +
          request(SET, OID_GEN_RECEIVE_SCALE_PARAMETERS_V2, header(0x89, 1, 28) + b"\0" * 24) +
          request(METHOD, OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES, header(0x8A, 1, 28) + b"\0" * 24 + b"\0" * 16))
    write(t, "offloads", b"\6" + request(SET, OID_GEN_INTERRUPT_MODERATION, header(0x80, 1, 12) + le32(0) + le32(3)) +
          request(SET, OID_OFFLOAD_ENCAPSULATION, header(0xA8, 1, 28) + le32(1) + le32(14) + le32(0) + le32(14) +
                  le32(0) + le32(0)) +
          request(SET, OID_TCP_OFFLOAD_PARAMETERS, header(0x80, 3, 26) + b"\0" * 22) +
          request(SET, OID_NDK_SET_STATE | 0, b"\1"))
    write(t, "ndis_620", b"\0" + request(QUERY, OID_GEN_SUPPORTED_LIST, length=228) +
          bytes([0x19 | 0x08 | 0x30]) + bytes([14]) + le16(4) + le32(1))
    vmq_seeds(t)
    nic_switch_seeds(t)


def nic_switch_seeds(t):
    """The NIC switch through its OIDs: the switch, a VF, a host VPort with a filter
    that moves to the default VPort, and everything deleted again."""
    switch = bytearray(552)
    switch[0:4] = header(0x80, 2, 552)
    switch[8:12] = le32(1)  # external
    switch[532:536] = le32(4)  # VFs
    switch[548:552] = le32(1)  # queue pairs of the default VPort
    vf = bytearray(1632)
    vf[0:4] = header(0x80, 1, 1632)
    vf[1562:1568] = bytes([2, 0x16, 0x3e, 0x11, 0x22, 0x33])
    vport = bytearray(572)
    vport[0:4] = header(0x80, 1, 572)
    vport[12:16] = le32(1)  # VPort id
    vport[532:536] = le32(0xFFFF)  # the PF
    vport[536:540] = le32(1)  # queue pairs
    vport[552:560] = struct.pack("<Q", 1)  # processor 0
    activate = bytearray(vport)
    activate[4:8] = le32(0x80000)  # state changed
    activate[544:548] = le32(1)  # activated
    fltr = bytearray(filter_parameters(0, 3, bytes([2, 0x16, 0x3e, 0, 0, 7])))
    fltr[40:44] = le32(1)  # on VPort 1
    move = header(0x80, 1, 24) + le32(3) + le32(0) + le32(1) + le32(0) + le32(0)
    write(t, "nic_switch", b"\6" + request(METHOD, 0x00010237, bytes(switch)) +
          request(METHOD, 0x00010245, bytes(vf)) + request(METHOD, 0x00010241, bytes(vport)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, bytes(fltr)) +
          request(SET, 0x00010242, bytes(activate)) + request(SET, 0x00010230, move) +
          request(SET, 0x00010244, header(0x80, 1, 12) + le32(0) + le32(1)) +
          request(SET, 0x00010246, header(0x80, 1, 10) + le32(0) + le16(0)) +
          request(SET, 0x00010239, header(0x80, 1, 12) + le32(0) + le32(0)))


def queue_parameters(queue, lookahead=0, processor=0):
    """A VM queue's parameters, revision 3 (1092 bytes)."""
    p = bytearray(1092)
    p[0:4] = header(0x80, 3, 1092)
    p[8:12] = le32(1)  # VM queue
    p[12:16] = le32(queue)
    p[24:32] = struct.pack("<Q", 1 << processor)
    p[40:44] = le32(0)  # buffers: the driver's choice
    p[48:52] = le32(lookahead)
    if lookahead:
        p[4:8] = le32(0x2)  # lookahead split required
    return bytes(p)


def filter_field(mac_field, value):
    f = bytearray(56)
    f[0:4] = header(0x80, 1, 56)
    f[8:12] = le32(1)  # MAC header
    f[12:16] = le32(1)  # equal
    f[16:20] = le32(mac_field)
    f[24:24 + len(value)] = value
    return bytes(f)


def filter_parameters(queue, filter_id, mac, vlan=None, element_size=56, offset=44):
    fields = [filter_field(1, mac)] + ([filter_field(4, le16(vlan))] if vlan is not None else [])
    p = header(0x80, 2, 44) + le32(0) + le32(1) + le32(queue) + le32(filter_id) + le32(offset) + \
        le32(len(fields)) + le32(element_size) + le32(0) + le32(0) + le32(0)
    return p + b"\0" * (offset - 44) + b"".join(f + b"\0" * (element_size - 56) for f in fields)


def allocation_complete(*queues):
    a = header(0x80, 1, 20) + le32(0) + le32(len(queues)) + le32(20) + le32(16)
    return a + b"".join(header(0x80, 1, 16) + le32(0) + le32(q) + le32(0) for q in queues)


def vmq_seeds(t):
    mac5, mac6 = bytes([2, 0x16, 0x3e, 0, 0, 5]), bytes([2, 0x16, 0x3e, 0, 0, 6])
    # A queue through its life: allocated, a filter, completed, its parameters, taken down.
    write(t, "vmq_life", bytes([VMQ]) +
          request(METHOD, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, queue_parameters(5)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, filter_parameters(5, 1, mac5)) +
          request(METHOD, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, allocation_complete(5)) +
          request(SET, OID_RECEIVE_FILTER_QUEUE_PARAMETERS, queue_parameters(5, processor=1)) +
          request(SET, OID_RECEIVE_FILTER_CLEAR_FILTER, header(0x80, 1, 16) + le32(0) + le32(5) + le32(1)) +
          request(SET, OID_RECEIVE_FILTER_FREE_QUEUE, header(0x80, 1, 12) + le32(0) + le32(5)))
    # Lookahead split and VLAN tests; two queues completed at once, one freed with its
    # filter set and one left for the halt.
    write(t, "vmq_split_vlan", bytes([VMQ | VMQ_VLAN | VMQ_SPLIT]) +
          request(METHOD, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, queue_parameters(1, lookahead=14)) +
          request(METHOD, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, queue_parameters(2, processor=2)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, filter_parameters(1, 64, mac5, vlan=7)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, filter_parameters(2, 2, mac6)) +
          request(METHOD, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, allocation_complete(1, 2)) +
          request(SET, OID_RECEIVE_FILTER_FREE_QUEUE, header(0x80, 1, 12) + le32(0) + le32(1)))
    # On a G8: field tests in larger elements further on, and arrays that overrun their
    # buffer.
    write(t, "vmq_g8_layouts", bytes([VMQ | VMQ_G8]) +
          request(METHOD, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, queue_parameters(63)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, filter_parameters(63, 3, mac6, element_size=64, offset=48)) +
          request(METHOD, OID_RECEIVE_FILTER_SET_FILTER, filter_parameters(63, 4, mac5)[:80]) +
          request(METHOD, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, allocation_complete(63, 62)[:40]) +
          request(METHOD, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, allocation_complete(63)))


# --- NIC receive.
def frame_udp(dst=b"\xff" * 6, payload=b"hello"):
    src = bytes([0x02, 0, 0, 0, 0, 9])
    ip_len = 20 + 8 + len(payload)
    ip = bytearray(bytes([0x45, 0]) + be16(ip_len) + be16(1) + be16(0) + bytes([64, 17]) + be16(0) +
                   bytes([10, 0, 0, 9]) + bytes([10, 0, 0, 1]))
    s = sum(struct.unpack(">10H", bytes(ip)))
    s = (s & 0xFFFF) + (s >> 16)
    ip[10:12] = be16(~s & 0xFFFF)
    udp = be16(4000) + be16(5000) + be16(8 + len(payload)) + be16(0) + payload
    return dst + src + b"\x08\x00" + bytes(ip) + udp


def rx_entry(opcode, payload=b"", generation=0x10):
    e = bytearray(64)
    e[0] = opcode
    e[8:8 + len(payload)] = payload
    e[56] = generation
    return bytes(e)


def nic_rx():
    t = "nic_rx_fuzz"
    frame = frame_udp()
    write(t, "port_frames", b"\0" + bytes([2]) + le16(len(frame)) + frame +
          bytes([2]) + le16(64) + frame_udp(payload=b"x" * 18)[:64])
    port_reply = bytearray(40)
    port_reply[0] = 0xE0
    port_reply[8] = 0x1B
    port_reply[16:20] = be32(0x80000000)
    write(t, "firmware_port_reply", b"\0" + bytes([0]) + rx_entry(0xE0, bytes(port_reply)))
    egress = bytearray(16)
    egress[0] = 0xA5
    write(t, "egress_update", b"\0" + bytes([0 | (1 << 2)]) + rx_entry(0xA5, bytes(egress)))
    cpl = bytearray(40)
    cpl[0] = 0x3B
    cpl[14 - 8:16 - 8] = be16(len(frame))
    write(t, "frame_with_message", b"\0" + bytes([1 | (1 << 2)]) + bytes(cpl) + le16(len(frame)) + frame)
    write(t, "g8_rss_off", b"\3" + bytes([2]) + le16(len(frame)) + frame)

    # Filter replies (SET_TCB_RPL) on the firmware event queue: a filter made valid with
    # its SMT index, then deleted; full SMT; an unknown status; tids below the filter
    # base and beyond the table.
    def filter_reply(tid, status, smt=0):
        rpl = bytearray(16)
        rpl[0:4] = be32(0x3A << 24 | tid)
        rpl[6] = status << 5
        rpl[12] = smt
        return bytes([0]) + rx_entry(0x3A, bytes(rpl))
    ftid_base = 8192
    write(t, "filter_replies", b"\1" + filter_reply(ftid_base, 1, 5) + filter_reply(ftid_base, 2) +
          filter_reply(ftid_base + 3, 3) + filter_reply(ftid_base + 4, 7) + filter_reply(ftid_base - 1, 1) +
          filter_reply(0xFFFFFF, 1))


# --- DCB.
def qos_set(flags, classes, priorities, bandwidth, tsa, pfc, elements):
    size = 64 + 16 * len(elements)
    out = header(0xB6, 1, size) + le32(flags) + le32(classes) + bytes(priorities) + bytes(bandwidth) + bytes(tsa)
    out += le32(pfc) + le32(len(elements)) + le32(16) + le32(64) + b"\0" * 12
    for selector, field, priority in elements:
        out += header(0xB7, 1, 16) + le32(0) + le16(selector) + le16(field) + le16(0) + le16(priority)
    return out


def dcb_message(feature, kind, status, body):
    m = bytearray(32)
    m[0] = 0x3A
    m[3] = feature << 2 | kind
    m[5] = status
    m[7] = 2
    for at, value in body.items():
        m[at] = value
    return bytes(m)


def virt_dcb():
    t = "virt_dcb_fuzz"
    two_classes = qos_set(0x30303, 2, [0, 0, 0, 1, 0, 1, 0, 0], [50, 50, 0, 0, 0, 0, 0, 0], [2, 2, 0, 0, 0, 0, 0, 0],
                          0x08, [(2, 3260, 5)])
    write(t, "set_and_query", bytes([0]) + le16(len(two_classes)) + two_classes + bytes([2, (192 // 4) << 1 | 1]) +
          bytes([2, 100 // 4 << 1]))
    write(t, "peer_messages", bytes([1]) + dcb_message(3, 1, 0x18, {13: 1, 14: 8, 15: 0x12}) +
          bytes([1]) + dcb_message(0, 1, 0x18, {10: 1, 11: 8, 16: 100, 24: 2}) +
          bytes([1]) + dcb_message(4, 1, 0x08, {11: 7, 16: 0x0C, 17: 0xBC, 19: 0x0D}) + bytes([2, (192 // 4) << 1]))
    write(t, "non_ieee_then_ieee", bytes([1]) + dcb_message(5, 0, 0, {12: 2}) + bytes([0]) + le16(len(two_classes)) +
          two_classes + bytes([1]) + dcb_message(5, 0, 0, {12: 3}) + bytes([0]) + le16(len(two_classes)) + two_classes)
    cee = bytearray(32)
    cee[0] = 0x1B
    cee[4:6] = be16(5)
    write(t, "cee_and_views", bytes([1]) + bytes(cee) + bytes([3, 2]) + bytes([0, 0, 3]) + b"\0" * 21 +
          bytes([2, (192 // 4) << 1 | 1]))


# --- Control-device requests.
CTL_OUTPUT_SIZES = [4, 8, 12, 16, 20, 32, 44, 60, 64, 68, 96, 104, 128, 136, 204, 233, 360, 404, 804, 1056, 1152,
                    2560, 3072, 4128, 7204, 8192, 8224, 16384, 16416, 24, 48, 100, 124, 1004, 2004, 4004, 65536,
                    524288]


def ctl_output(size, adjust=0):
    if adjust == 0 and size < 0x40:
        return size
    index = CTL_OUTPUT_SIZES.index(size)
    base = {0: 0x40, -1: 0x80, 1: 0xC0}[adjust]
    return next(c for c in range(base, base + 0x40) if c % len(CTL_OUTPUT_SIZES) == index)


def ctl(function, data=b"", output=0, adjust=0, method=None, device_type_22=False):
    variant = (0x80 | method) if method is not None else 0
    if device_type_22:
        variant |= 0x40
    return bytes([function - 0x900, variant]) + le16(len(data)) + bytes([ctl_output(output, adjust)]) + bytes(data)


def words(size, **fields):
    b = bytearray(size)
    for offset, value in fields.items():
        b[int(offset[1:]):int(offset[1:]) + 4] = le32(value)
    return bytes(b)


def ctl_ioctl():
    t = "ctl_ioctl_fuzz"
    write(t, "registers", ctl(0x901, words(32, o0=0x1180), 32) + ctl(0x903, words(32, o0=0x7d90), 32) +
          ctl(0x901, words(32, o0=0xFFFFFFFC), 32) + ctl(0x917, b"\x01", 68) + ctl(0x913, b"", 32) +
          ctl(0x906, b"", 96) + ctl(0x907, bytes(96), 96) + ctl(0x90d, b"", 104) + ctl(0x909, words(28, o0=4), 4128))
    write(t, "text_tables", ctl(0x933, b"", 4004) + ctl(0x92f, b"", 404) + ctl(0x954, b"", 4004) +
          ctl(0x91d, le32(0x2 | 0x100), 7204) + ctl(0x91d, le32(0x80000000 | 0x3FFF), 204) +
          ctl(0x91d, le32(0x2), 204, -1))
    write(t, "port_commands", ctl(0x94a, words(32, o0=1), 32) + ctl(0x949, words(20, o0=1), 20) +
          ctl(0x951, bytes([2, 1, 1, 0]), 4) + ctl(0x951, bytes([1, 0, 0, 0]), 4) +
          ctl(0x925, bytes([0]) + bytes(231) + b"\xff", 233) + ctl(0x925, bytes([0x81]) + bytes(232), 233) +
          ctl(0x938, bytes(64), 0))
    write(t, "counts", ctl(0x920, words(16, o0=0x7e50, o4=0x7e54, o8=0, o12=0x40000001), 16) +
          ctl(0x93a, words(16, o0=0x7e50, o4=0x7e54, o8=0x5c, o12=4), 16) +
          ctl(0x931, words(24, o4=0, o8=3, o12=2), 0) + ctl(0x931, words(16, o4=1, o8=5, o12=0x40000000), 0) +
          ctl(0x939, words(12, o0=2), 0) + ctl(0x939, words(4, o0=0xFFFFFFFF), 0))
    arp = b"\xff" * 6 + bytes([2, 0x47, 0x37, 0, 0, 0x0a]) + bytes([8, 6, 0, 1, 8, 0, 6, 4, 0, 1])
    arp = (arp + bytes(46)).ljust(60, b"\0")
    write(t, "raw_frames", ctl(0x937, arp) + ctl(0x937, arp[:13]) + ctl(0x937, b"\xab" * 9000))
    write(t, "trace_params", ctl(0x952, words(12, o0=0, o4=5, o8=0xFFFF)) + ctl(0x954, b"", 4004) +
          ctl(0x952, words(12, o0=1, o4=9, o8=0x4001)) + ctl(0x952, words(11)) + ctl(0x954, b"", 4004))
    write(t, "refused_codes", ctl(0x953, bytes(16), 16) + ctl(0x901, words(32), 32, method=3) +
          ctl(0x901, words(32), 32, device_type_22=True) + ctl(0x90b, b"", 4) + ctl(0x900, b"", 4))
    write(t, "diagnostics", ctl(0x92b, b"", 64) + ctl(0x92c, b"", 136) + ctl(0x92d, b"", 128) +
          ctl(0x92e, b"", 64) + ctl(0x935, le32(3), 128) + ctl(0x946, b"", 8) + ctl(0x94c, le32(0), 4) +
          ctl(0x91c, bytes([0] * 9 + [1, 0, 0]), 12) + ctl(0x91c, words(12, o0=10, o4=8), 0) +
          ctl(0x927, b"", 1152) + ctl(0x928, b"", 16) + ctl(0x92a, b"", 32) + ctl(0x91f, b"", 8))
    ip_filter = bytearray(124)
    ip_filter[0:2] = le16(1)
    ip_filter[16:20] = bytes([192, 168, 7, 1])
    ip_filter[32:36] = bytes([255, 255, 255, 0])
    write(t, "ip_filters", ctl(0x94b, bytes(ip_filter), 0) + ctl(0x94b, bytes(124), 1004) +
          ctl(0x94b, le16(2) + bytes(2) + le32(0) + bytes(116), 0) + ctl(0x942, b"", 1004) + ctl(0x929, b"", 60))
    write(t, "register_dump", ctl(0x905, b"", 524288) + ctl(0x905, b"", 524288, -1))


def ddp_untagged(opcode, qn, msn, mo, payload, last=True, inv_stag=0):
    return (bytes([(0x40 if last else 0) | 1, 0x40 | opcode]) + be32(inv_stag) + be32(qn) + be32(msn) + be32(mo) +
            payload)


def ddp_tagged(opcode, stag, to, payload, last=True):
    return bytes([0x80 | (0x40 if last else 0) | 1, 0x40 | opcode]) + be32(stag) + be32(to >> 32) + be32(to) + payload


def segments(options, *segs):
    return bytes([options]) + b"".join(le16(len(seg)) + seg for seg in segs)


def rdma_segment():
    t = "rdma_segment_fuzz"
    stag = 3 << 8 | 0x11  # A's registered memory
    write(t, "send_one", segments(1, ddp_untagged(3, 0, 1, 0, b"hello fuzz")))
    write(t, "send_two_segments", segments(1, ddp_untagged(5, 0, 1, 0, b"a" * 600, last=False),
                                          ddp_untagged(5, 0, 1, 600, b"b" * 200)))
    write(t, "send_invalidate", segments(2, ddp_untagged(4, 0, 1, 0, b"bye", inv_stag=stag),
                                         ddp_tagged(0, stag, 0, b"late")))
    write(t, "write_across_pages", segments(0, ddp_tagged(0, stag, 4000, b"w" * 200)))
    read = be32(0x999) + be32(0) + be32(0) + be32(64) + be32(stag) + be32(0) + be32(100)
    write(t, "read_request", segments(0, ddp_untagged(1, 1, 1, 0, read)))
    write(t, "terminate", segments(0, ddp_untagged(7, 2, 1, 0, bytes([0x01, 0x00, 0, 0]))))
    write(t, "send_without_receive", segments(0, ddp_untagged(3, 0, 1, 0, b"nobody")))


# --- qviserx64: WMI and I/O control SRBs.
def wmi(sub, flags, guid_choice, buffer=b"", length=None, input_size=0, target=0, instance=0, method=0,
        raw_guid=b""):
    length = len(buffer) if length is None else length
    return (bytes([0, sub, flags, guid_choice]) + raw_guid + bytes([target]) + le32(instance) + le32(method) +
            le16(length) + le16(input_size) + buffer + bytes(max(0, length - len(buffer))))


def ioctl(buffer):
    return bytes([1]) + le16(len(buffer)) + buffer


def iser_srb():
    t = "iser_srb_fuzz"
    adapter = 1
    write(t, "registration", wmi(8, adapter, 0, length=1024))
    write(t, "registration_short", wmi(8, adapter, 0, length=16) + wmi(8, 0, 0, length=64))
    write(t, "query_then_set", wmi(1, adapter, 1, length=256) + wmi(2, adapter, 19, b"\1\0\0\0", input_size=4))
    write(t, "method_and_events", wmi(9, adapter, 5, bytes(64), input_size=32, method=10) +
          wmi(4, adapter, 3) + wmi(7, adapter, 2))
    write(t, "device_block", wmi(1, 0, 30, length=64, target=0) + wmi(0, 0, 30, length=8, target=65))
    write(t, "unknown_guid", wmi(1, adapter, 200, length=32) +
          wmi(1, adapter, 255, length=32, raw_guid=bytes(range(16))))
    write(t, "input_past_buffer", wmi(2, adapter, 23, b"\0" * 8, input_size=4000))
    header = le32(28) + b"Qviscsi\0" + le32(60) + le32(0x1B0001) + le32(0) + le32(16)
    write(t, "io_control", ioctl(header + bytes(16)) + ioctl(header[:10]) + ioctl(b""))


def iser_srb_management():
    # The operations methods, the data blocks and the private I/O controls with inputs
    # that reach their checks: secrets, node names, LoginToTarget inputs (persistent,
    # lengths that wrap), removal of a persistent entry.
    t = "iser_srb_fuzz"
    adapter = 1
    secret = le32(12) + b"k" * 12
    write(t, "set_secret_and_query_18", wmi(9, adapter, 0, secret, input_size=len(secret), method=71) +
          wmi(1, adapter, 18, length=483) + wmi(9, adapter, 0, le32(300) + bytes(8), input_size=12, method=71))

    def counted(name):
        return le16(2 * len(name)) + b"".join(bytes([c, 0]) for c in name)

    def login(persistent, portals, user=b"", keytext=0, wrap=False):
        body = bytearray(2512 + 16 * portals + keytext + len(user))
        body[28:32] = le32(2)
        body[36:40] = le32(2)
        body[48:52] = le32(1)
        body[604:608] = le32(len(user))
        body[612:616] = le32(0xFFFFFFF0 if wrap else keytext)
        body[618] = 1 if persistent else 0
        name = counted(b"iqn.2024-01.com.example:disk1")
        body[1580:1580 + len(name)] = name
        body[2032:2040] = le32(0xFFFFFFFF) + le32(0xFFFFFFFF)
        body[2048:2052] = le32(0x10000000 if wrap else portals)
        body[len(body) - len(user):] = user
        if len(body) < 2536:
            body += bytes(2536 - len(body))
        return bytes(body)

    for name, block in (("login_persistent", login(True, 3, b"user", 7)), ("login_wrapped", login(False, 1, wrap=True)),
                        ("login_plain", login(False, 20, b"u" * 40))):
        write(t, name, wmi(9, adapter, 0, block, input_size=len(block), method=30) + wmi(1, adapter, 12, length=2048))
    remove = bytes(4) + counted(b"iqn.2024-01.com.example:disk1")
    write(t, "remove_persistent", wmi(9, adapter, 0, remove, input_size=len(remove), method=33) +
          wmi(9, adapter, 0, le32(0x1234) + bytes(4), input_size=8, method=31))
    write(t, "blocks", b"".join(wmi(1, adapter, i, length=n) for i, n in ((1, 4152), (10, 600), (14, 16), (23, 2747),
                                                                           (24, 24), (4, 0), (5, 0), (6, 16))))

    def io(code, length, data=b""):
        return ioctl(le32(28) + b"Qviscsi\0" + le32(60) + le32(code) + le32(0) + le32(length) + data)

    write(t, "io_control_codes", io(0x80000002, 4, bytes(4)) + io(0x80000004, 343, bytes(343)) +
          io(0x80000008, 4, le32(65)) + io(0x80000010, 64, le32(66) + bytes(60)) + io(0x80000080, 4, le32(14)) +
          io(0x80000200, 4, le32(0x4001)) + io(0x80000080, 64) + io(0x80000100, 3, bytes(3)))


def iser_ibft():
    # iBFT tables (the harness sets the signature, length, revision and checksum): a
    # whole table with initiator, NIC 0 and a boot target with mutual CHAP, one whose
    # names run past its end, and one with only target 1.
    t = "iser_ibft_fuzz"

    def table(target_field=60, name_offset=None, size=1024, chap=2):
        b = bytearray(size)
        b[56:58] = le16(80)
        b[58:60] = le16(160)
        b[target_field:target_field + 2] = le16(272)
        names = [512]

        def name(field, s):
            b[field:field + 2] = le16(len(s))
            b[field + 2:field + 4] = le16(names[0] if name_offset is None else name_offset)
            b[names[0]:names[0] + len(s)] = s
            names[0] += len(s) + 1

        name(80 + 70, b"iqn.2024-01.com.example:host")
        b[160 + 18:160 + 22] = bytes([10, 1, 0, 5])
        b[160 + 22] = 24
        b[272 + 5] = 3
        b[272 + 18:272 + 22] = bytes([10, 1, 0, 9])
        b[272 + 22:272 + 24] = le16(3260)
        b[272 + 32] = chap
        name(272 + 34, b"iqn.2024-01.com.example:boot")
        name(272 + 38, b"user")
        name(272 + 42, b"secret-one")
        name(272 + 50, b"secret-two")
        return bytes(b)

    write(t, "boot_target0", bytes([1]) + table())
    write(t, "names_past_end", bytes([1]) + table(name_offset=1020))
    write(t, "target1_only", bytes([1]) + table(target_field=64, chap=1))
    write(t, "other_adapter", bytes([0]) + table(chap=0))


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def fpdu(ulpdu, bad_crc=False):
    f = be16(len(ulpdu)) + ulpdu
    f += bytes((-len(f)) % 4)
    crc = crc32c(f) ^ (1 if bad_crc else 0)
    return f + le32(crc)


def stream(data):
    return bytes([0]) + le16(len(data)) + data


def tcp_segment(flags, seq_delta, ack_delta, window, options, payload):
    return (bytes([1, flags]) + le32(seq_delta) + le32(ack_delta) + le16(window) + bytes([len(options)]) +
            options + le16(len(payload)) + payload)


def tcp_mpa():
    t = "tcp_mpa_fuzz"
    stag = 3 << 8 | 0x11  # the adapter's registered memory
    send = fpdu(ddp_untagged(3, 0, 1, 0, b"hello over tcp"))
    write(t, "send_one", bytes([1]) + stream(send))
    two = fpdu(ddp_untagged(5, 0, 1, 0, b"a" * 600, last=False)) + fpdu(ddp_untagged(5, 0, 1, 600, b"b" * 90))
    write(t, "send_split_across_segments", bytes([1]) + stream(two[:100]) + stream(two[100:]))
    write(t, "write_and_read", bytes([0]) + stream(fpdu(ddp_tagged(0, stag, 4000, b"w" * 200)) + fpdu(
        ddp_untagged(1, 1, 1, 0, be32(0x999) + be32(0) + be32(0) + be32(64) + be32(stag) + be32(0) + be32(100)))))
    write(t, "bad_crc", bytes([1]) + stream(fpdu(ddp_untagged(3, 0, 1, 0, b"corrupt"), bad_crc=True)))
    write(t, "terminate", bytes([0]) + stream(fpdu(ddp_untagged(7, 2, 1, 0, bytes([0x12, 0x02, 0, 0])))))
    write(t, "fin_then_data", bytes([1]) + tcp_segment(0x11, 0, 0, 65535, b"", b"") + stream(send))
    write(t, "reset", bytes([0]) + tcp_segment(0x14, 0, 0, 0, b"", b""))
    write(t, "out_of_order_and_options", bytes([1]) +
          tcp_segment(0x18, 100, 0, 1000, bytes([1, 1, 8, 10]) + be32(5) + be32(6), send) + stream(send))
    write(t, "raw_frame", bytes([0]) + bytes([2]) + le16(60) + bytes(12) + be16(0x0800) + bytes([0x45]) + bytes(45))


# --- qvnvmfx64: WMI SRBs and the device key's text values.
def nvmf_wmi(sub, flags, guid_choice, buffer=b"", length=None, input_size=0, target=0, method=0, raw_guid=None):
    length = len(buffer) if length is None else length
    guid = bytes([guid_choice]) + (raw_guid if raw_guid is not None else b"")
    return (bytes([0, sub, flags]) + guid + bytes([target]) + le32(method) + le16(length) + le16(input_size) +
            buffer.ljust(length, b"\0")[:length])


def nvmf_value(value_type, data, name="MaxRqDepth", data_offset=None, data_length=None):
    name_bytes = name.encode("utf-16-le")
    offset = 20 + len(name_bytes)
    offset = (offset + 3) & ~3
    offset = offset if data_offset is None else data_offset
    length = len(data) if data_length is None else data_length
    record = le32(0) + le32(value_type) + le32(offset) + le32(length) + le32(len(name_bytes)) + name_bytes
    record = record.ljust(offset, b"\0") + data
    return bytes([1]) + le16(len(record)) + record


def nvmf_srb():
    t = "nvmf_srb_fuzz"
    adapter = 1
    write(t, "registration", nvmf_wmi(8, adapter, 0, length=256) + nvmf_wmi(8, adapter, 0, length=8))
    write(t, "data_block", nvmf_wmi(0, adapter, 0, length=24) + nvmf_wmi(1, adapter, 1, length=2) +
          nvmf_wmi(0, adapter, 0, length=16))
    write(t, "methods", nvmf_wmi(9, adapter, 1, le32(1), length=16, input_size=4, method=2) +
          nvmf_wmi(9, adapter, 1, length=4, method=1) + nvmf_wmi(9, adapter, 1, le32(3), length=16, input_size=4,
                                                                  method=2))
    write(t, "input_past_buffer", nvmf_wmi(9, adapter, 1, le32(0), length=8, input_size=4000, method=2))
    write(t, "slot0_freed", bytes([2]) + nvmf_wmi(9, adapter, 1, le32(0), length=16, input_size=4, method=2, target=1) +
          bytes([2]) + nvmf_wmi(0, 0, 0, length=24))
    write(t, "unknown_guid", nvmf_wmi(0, adapter, 7, length=32, raw_guid=bytes(range(16))))
    text = "0x40\0".encode("utf-16-le")
    write(t, "device_values", nvmf_value(1, text) + nvmf_value(4, le32(64)) +
          nvmf_value(1, "0o100\0".encode("utf-16-le"), name="MaxRegBuffers") +
          nvmf_value(1, text, data_length=600) + nvmf_value(1, text, data_offset=2))


def le64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def pfvf_message(vf, mtype, op, kind, body_from_24):
    # Total length = 24 + the bytes given; the harness rebuilds bytes 0..23.
    return bytes([2, vf, mtype, op, kind]) + struct.pack("<H", (8 + len(body_from_24)) % 1008) + body_from_24


def pfvf_pf():
    t = "pfvf_pf_fuzz"
    alloc_pbl = bytes(8) + le64(0x2222) + le32(4096) + bytes(140)
    tp_act_open = bytes(8) + le64(0x3333) + le32(0) + le32(0x02000000) + le32(40) + le32(48) + \
        be32(0x05000020) + be32(3) + bytes(8) + bytes([3, 0, 0, 1]) + bytes(28)
    write(t, "init_alloc_free", bytes([4, 1]) + pfvf_message(0, 3, 1, 8, alloc_pbl) +
          pfvf_message(0, 3, 2, 8, bytes(8) + le64(0) + le32(4096) + le32(0x40000) + bytes(136)) + bytes([5, 0]))
    write(t, "work_request", pfvf_message(0, 3, 1, 14, alloc_pbl) + pfvf_message(0, 2, 0, 0, tp_act_open) +
          bytes([5, 0]))
    write(t, "chunks", bytes([0, 0]) + le32(35) + bytes([128]) + bytes(128) + bytes([0, 0]) + le32(0x80000003) +
          bytes([56]) + bytes(56) + bytes([1, 0]) + le32(3) + bytes([128]) + bytes([1, 2]) + le32(1) + bytes([56]))
    fw6 = bytes([0xE0, 1]) + bytes(14) + le64(0x1122334455667788) + bytes(8)
    act_open_rpl = bytes([0x25, 0, 0, 0, 0, 0, 1, 0]) + bytes(8)
    write(t, "adapter_messages", bytes([3]) + struct.pack("<H", len(fw6)) + fw6 + bytes([3]) +
          struct.pack("<H", len(act_open_rpl)) + act_open_rpl)
    # L2T references of one next hop: add, find, another reference, releases by handle.
    def l2t_entry(req_type):
        e = bytearray(128)
        e[72:74] = le16(2)
        e[76:80] = bytes([10, 9, 0, 2])
        e[100:106] = bytes([2, 0x50, 0x45, 0x45, 0x52, 1])
        e[108:112] = le32(1500)
        e[116:120] = le32(req_type)
        return bytes(e)

    def l2t_alloc(req_type):
        return pfvf_message(0, 3, 1, 17, bytes(8) + le64(0x2222) + le32(128) + le32(0) + le64(0) + l2t_entry(req_type))
    l2t_free = pfvf_message(0, 3, 2, 17, bytes(8) + le64(0) + le32(0) + le32(0) + le64(0x10000) + bytes(128))
    write(t, "l2t_references", l2t_alloc(1) + l2t_alloc(2) + l2t_alloc(3) + l2t_free + l2t_free + bytes([5, 0]))

    # The firmware's offload-connection requests, active on an atid and passive for a
    # server tid, and the firmware's passive answer.
    def ofld_conn(conn_id, cookie):
        wr = bytearray(128)
        wr[0:4] = be32(0x2F000000)
        wr[4:8] = be32(8)
        wr[8:16] = le64(cookie)
        wr[44:46] = be16(40001)
        wr[46:48] = be16(5001)
        wr[48:52] = bytes([10, 9, 0, 2])
        wr[52:56] = bytes([10, 9, 0, 1])
        wr[80:84] = be32(conn_id)
        wr[96:104] = struct.pack(">Q", 8 << 60)
        return bytes(wr)

    def wr_message(wr):
        return pfvf_message(0, 2, 0, 0, bytes(8) + le64(0x3333) + le32(0) + le32(0x02000000) + le32(40) +
                            le32(len(wr)) + wr)
    alloc_atid = pfvf_message(0, 3, 1, 14, alloc_pbl)
    alloc_sftid = pfvf_message(0, 3, 1, 16, bytes(8) + le64(0x2222) + le32(2) + bytes(140))
    fw6_passive = bytes([0xE0, 3]) + bytes(6) + le64(0x5566) + be32(9) + bytes([3, 0]) + bytes(2)
    write(t, "offload_connections", l2t_alloc(1) + alloc_atid + wr_message(ofld_conn(0x20000000, 0)) +
          alloc_sftid + wr_message(ofld_conn(0x30000000 | 0x100, 0x77)) + bytes([3]) +
          struct.pack("<H", len(fw6_passive)) + fw6_passive + bytes([5, 0]))


def pfvf_vf():
    t = "pfvf_vf_fuzz"

    def entry(header, data):
        return le32(header) + data + bytes(124 - len(data))

    cpl = le16(5) + bytes(30) + le32(48) + le32(64) + le32(112) + le32(0)
    cpl += bytes([0x26]) + bytes(7) + bytes([0x26, 0, 0, 9]) + bytes(52)
    answer = le32(128) + le32(16) + le32(0) + le32(0) + entry(0x3A03, cpl[:112])
    write(t, "read_answer", bytes([0]) + le16(len(answer)) + answer)
    res = le16(3) + bytes([8, 1]) + le32(144) + bytes(16) + le64(0x1234) + le32(0x41000) + bytes(140)
    payload_cpl = le16(5) + bytes(30) + le32(48) + le32(64) + le32(112) + le32(300) + bytes(64) + bytes(300)
    write(t, "ring_responses", bytes([1]) + le16(len(res) - 1) + res + bytes([1]) + le16(len(payload_cpl) - 1) +
          payload_cpl)
    forged = le32(256) + le32(16) + le32(0) + le32(0) + entry(0x3A01, b"") + entry(0x3A0F, b"")
    write(t, "forged_counts", bytes([0]) + le16(len(forged)) + forged)


def cm_mpa():
    t = "cm_mpa_fuzz"
    rep = b"MPA ID Rep Frame"
    req = b"MPA ID Req Frame"
    write(t, "reply_rev2_enhanced", bytes([3 | (63 << 2)]) + rep + bytes([0x50, 2]) + be16(7) + be16(0x8004) +
          be16(0x4002) + b"abc")
    write(t, "reply_rev2_split", bytes([3 | (9 << 2)]) + rep + bytes([0x50, 2]) + be16(6) + be16(0x8004) +
          be16(0x4002) + b"xy")
    write(t, "reply_rev1", bytes([1 | (63 << 2)]) + rep + bytes([0x40, 1]) + be16(3) + b"abc")
    write(t, "reject_rev2_plain", bytes([3 | (63 << 2)]) + rep + bytes([0x20, 2]) + be16(2) + b"no")
    write(t, "request_rev2", bytes([2 | (63 << 2)]) + req + bytes([0x50, 2]) + be16(4) + be16(0x8008) +
          be16(0x4001))
    write(t, "enhanced_short_length", bytes([3 | (63 << 2)]) + rep + bytes([0x50, 2]) + be16(2) + b"ab")


def cm_syn_options():
    """One byte (bit 0: a SYN), then a segment's TCP option bytes."""
    t = "cm_syn_options_fuzz"
    mss, ws, sackp, ts = bytes([2, 4]) + be16(1460), bytes([3, 3, 7]), bytes([4, 2]), bytes([8, 10]) + bytes(8)
    write(t, "syn_all", bytes([1]) + mss + bytes([1]) + ws + sackp + ts)
    write(t, "syn_big_wscale", bytes([1]) + bytes([3, 3, 30]) + bytes([0]))
    write(t, "ack_sack_blocks", bytes([0]) + bytes([1, 1]) + bytes([5, 10]) + bytes(8) + ts)
    write(t, "length_past_end", bytes([1]) + mss + bytes([8, 40, 1, 2]))
    write(t, "zero_length", bytes([1]) + bytes([2, 0, 5, 0]))


def nd_ioctl():
    t = "nd_ioctl_fuzz"

    def req(index, handle, data, out):
        return bytes([index, handle]) + le16(len(data)) + bytes([out]) + data

    def ovp(obj, ovp_id, status, kind, at_once, parked):
        return le64(obj) + le64(ovp_id) + le32(status) + le32(kind) + le32(at_once) + le32(parked)

    def header(command, handle=0):
        return le32(command) + le64(handle) + le16(0) + le16(0)

    write(t, "queue_and_complete", req(14, 1, ovp(5, 1, 0, 0, 0, 0), 0) + req(14, 1, ovp(5, 0, 0, 0, 0, 1), 0) +
          req(14, 0, ovp(0, 0, 0, 3, 0, 0), 0))
    write(t, "write_and_slot", req(15, 1, header(7), 0x40) + req(34, 1, header(7), 4) + req(34, 1, header(64), 4) +
          req(20, 1, header(3), 0x45))
    mapping = le64(0) + le64(0) + le64(4096) + bytes([3]) + bytes(7) + le64(0x10000)
    write(t, "map_unmap", req(27, 1, mapping, 0x40) + req(28, 1, mapping, 0))
    notice = le16(2) + le16(0) + bytes(12) + le16(2) + le16(0) + bytes(12) + le16(16) + bytes(256)
    write(t, "cm_proxy", req(39, 1, b"", 0) + req(37, 1, notice, 4) + req(36, 1, bytes(320), 0))
    write(t, "handles", req(8, 0, bytes(16), 0) + req(7, 2, le32(1) + le32(7), 0) + req(25, 1, b"", 0x40) +
          req(26, 2, le64(1), 0) + req(0, 2, le32(0), 4))


def uverbs_cmd():
    t = "uverbs_cmd_fuzz"

    def verbs(command, body, out_words):
        return bytes([2, command]) + le16(len(body)) + bytes([out_words]) + body

    def ucma(command, body, out_words, resp_at_8=True):
        return bytes([1 | (4 if resp_at_8 else 2), command]) + le16(len(body)) + bytes([out_words]) + body

    pd = verbs(3, bytes(8), 1)
    cq = verbs(18, bytes(8) + le64(0x77) + le32(16) + le32(0) + le64(0), 2)
    qp = verbs(24, bytes(8) + le64(0x22) + le32(0) + le32(0) + le32(0) + le32(0) + le32(8) + le32(8) + le32(1) +
               le32(1) + le32(0) + bytes([0, 2, 0, 0]), 8)
    write(t, "objects", pd + cq + qp + verbs(25, bytes(8) + le32(0) + le32(0), 32) + verbs(27, bytes(8) + le32(0) +
          le32(0), 1) + verbs(20, bytes(8) + le32(0) + le32(0), 2) + bytes([0, 4]) + le16(4) + bytes([0]) + le32(0))
    wrs = b"".join(le64(i) + le32(1) + le32(2) + le32(2) + le32(0) + bytes(32) for i in range(3))
    sges = b"".join(le64(0x1000 * i) + le32(64) + le32(0x99) for i in range(3))
    post = verbs(28, bytes(8) + le32(0) + le32(3) + le32(3) + le32(56) + wrs + sges, 1)
    recv = verbs(29, bytes(8) + le32(0) + le32(2) + le32(2) + le32(16) + (le64(1) + le32(1) + le32(0)) * 2 +
                 sges[:32], 1)
    poll = verbs(21, bytes(8) + le32(0) + le32(4), 0)
    write(t, "data_path", pd + cq + qp + post + recv + poll + verbs(23, le32(0) + le32(1), 0))
    write(t, "memory", pd + verbs(9, bytes(8) + le64(0) + le64(4096) + le64(0) + le32(0) + le32(1), 3) +
          verbs(14, bytes(8) + le32(0) + le32(0), 2) + verbs(17, bytes(8), 2) + bytes([0xFF, 16]))
    create = ucma(0, le64(5) + bytes(8) + le16(0x106) + bytes(6), 1)
    write(t, "cm", create + ucma(7, le32(0) + le32(10), 0, False) + ucma(5, bytes(8) + le32(0) + le32(0), 50) +
          ucma(11, bytes(8) + le32(0) + le32(3), 36) + ucma(1, bytes(8) + le32(0) + le32(0), 1))


def iwarp_cqe():
    t = "iwarp_cqe_fuzz"

    def cqe(status, sq, opcode, length=0, stag=0, word20=b"\0" * 4, sq_index=None):
        low = (status & 0x1F) << 5 | (0x10 if sq else 0) | (opcode & 0xF)
        c = bytes(8) + be32(low) + be32(length) + be32(stag)
        if sq_index is not None:
            c += word20[:2] + le16(sq_index)
        else:
            c += word20
        return c + bytes(64 - len(c))

    send, recv, poll_s, poll_r, error, poll0 = 2, 3, 4, 5, 6, 7
    own_s, own_r = 8 | 0, 8 | 1
    sends = bytes([send, 4, send, 4, send, 4])
    done = b"".join(bytes([own_s]) + cqe(0, True, 3, word20=bytes([1, 0]), sq_index=i * 2) for i in range(3))
    write(t, "sends_completed", sends + done + bytes([poll_s, 15]))
    recvs = bytes([recv, recv])
    got = bytes([own_r]) + cqe(0, False, 3, 100, word20=be32(1)) + bytes([own_r]) + cqe(0, False, 4, 8, 0x300,
                                                                                             be32(2))
    write(t, "receives_completed", recvs + got + bytes([poll_r, 15, poll0]))
    write(t, "read_response", bytes([send, 6]) + bytes([own_s]) + cqe(0, False, 2, 256, 0x100) + bytes([poll_s, 3]))
    write(t, "flush", bytes([send, 0, send, 4, send, 0, recv, recv, error, poll_s, 15, poll_r, 15]))
    write(t, "error_cqe", bytes([send, 4, own_s]) + cqe(1, True, 3, sq_index=0) + bytes([poll_s, 1]) +
          bytes([recv, own_r]) + cqe(19, False, 3, word20=be32(1)) + bytes([poll_r, 1]))
    lap = b"".join(bytes([own_r]) + cqe(0, False, 3, 10, word20=be32(i + 1)) for i in range(20))
    write(t, "lap", bytes([recv]) * 15 + lap + bytes([poll_r, 15, poll_r, 15]))
    write(t, "unknown_qp", bytes([0]) + cqe(0, True, 3) + bytes([1]) + cqe(0, False, 3) + bytes([poll_s, 4, poll_r, 4]))


def cm_pass_accept():
    """One chip byte (0x60 and above: G9's header-lengths encoding), then PASS_ACCEPT_REQ
    with the SYN's Ethernet, IP and TCP headers."""
    t = "cm_pass_accept_fuzz"

    def req(g9, v6, eth=14, cut=None):
        ip_len = 40 if v6 else 20
        lengths = (eth << 24 | ip_len << 14) if g9 else (eth << 26 | ip_len << 16)
        r = bytearray(24 + eth + ip_len + 20)
        r[0:4] = be32(0x44 << 24 | 0x123)
        r[8:12] = be32(lengths)
        r[16:20] = be32(0x10 << 24 | 0x40)
        r[20:22] = be16(1460)
        ip = 24 + eth
        if v6:
            r[ip] = 0x60
            r[ip + 8:ip + 24] = bytes([0x20, 1, 0xD, 0xB8] + [0] * 11 + [0x20])
            r[ip + 24:ip + 40] = bytes([0x20, 1, 0xD, 0xB8] + [0] * 11 + [0x10])
        else:
            r[ip] = 0x45
            r[ip + 12:ip + 16] = bytes([192, 168, 1, 20])
            r[ip + 16:ip + 20] = bytes([192, 168, 1, 10])
        r[ip + ip_len:ip + ip_len + 4] = be16(40001) + be16(5000)
        if cut:
            r = r[:cut]
        return bytes([0x60 if g9 else 0x50]) + bytes(r)

    write(t, "ipv4_g9", req(True, False))
    write(t, "ipv6_g9", req(True, True))
    write(t, "ipv4_g8", req(False, False))
    write(t, "ipv6_g8_vlan", req(False, True, eth=18))
    write(t, "ipv4_cut_in_tcp", req(True, False, cut=24 + 14 + 20 + 2))
    write(t, "ipv6_cut_in_ip", req(True, True, cut=24 + 14 + 30))


# --- PacketDirect receive: ingress entries behind posted buffers.
def pd_rx_entry(length, gen=1, b9=0x10, b17=0x80, b22=0, rss_hash=0):
    e = bytearray(64)
    e[4:8] = be32(rss_hash)
    e[9] = b9
    e[14:16] = be16(length)
    e[17] = b17
    e[22] = b22
    e[56] = gen << 7
    return bytes(e)


def pd_rx():
    t = "pd_rx_fuzz"
    write(t, "three_then_drain", bytes([3]) + b"".join(bytes([0]) + pd_rx_entry(60 + i) for i in range(3)) +
          bytes([1, 32]))
    write(t, "partial_drains", bytes([7]) + b"".join(bytes([0]) + pd_rx_entry(100, rss_hash=i) for i in range(7)) +
          bytes([1, 0, 1, 3, 1, 3, 1, 3]))
    write(t, "stale_generation", bytes([4]) + bytes([0]) + pd_rx_entry(64) + bytes([0]) + pd_rx_entry(64, gen=0) +
          bytes([1, 8]))
    write(t, "flush_then_drain", bytes([5]) + bytes([0]) + pd_rx_entry(64) + bytes([2, 1, 2, 1, 9]))


# --- Debug-detail requests: a byte choosing what, then 16 request bytes.
def dump_request(what, w1=0, w2=0, w0=0, w3=0):
    return bytes([what]) + le32(w0) + le32(w1) + le32(w2) + le32(w3)


def ctl_dump():
    t = "ctl_dump_fuzz"
    write(t, "adapter_and_queues", b"".join(dump_request(0, sel) for sel in (0, 1, 2, 7, 8, 12)))
    write(t, "iwarp_sections", b"".join(dump_request(1, sel) for sel in (0, 1, 2, 3, 4, 9)))
    write(t, "vswitch", dump_request(2, 0) + dump_request(2, 1, 3) + dump_request(2, 1, 64) + dump_request(2, 2))
    write(t, "vf_requests", dump_request(3, w0=0) + dump_request(4, w0=1) + dump_request(5, w0=0x01100000, w1=2) +
          dump_request(5, w0=0xFFFFFF00, w1=0x4000000) + dump_request(9, w0=0x30))


# --- qvnvmfx64: pass-through requests to a connected controller.
def nvmf_pt(caps, opcode, queue, direction, size, data_length=0, return_length=None, cdw10=0, cdw11=0, cdw12=0,
            nsid=0, bad_signature=False):
    return_length = size if return_length is None else return_length
    return (bytes([caps, opcode, queue, direction]) + le16(size) + le32(data_length) + le32(return_length) +
            le32(cdw10) + le32(cdw11) + le32(cdw12) + le32(nsid) + bytes([1 if bad_signature else 0]))


def nvmf_passthrough():
    t = "nvmf_passthrough_fuzz"
    write(t, "admin_checks", nvmf_pt(0, 0x02, 0, 2, 160) + nvmf_pt(0, 0x06, 0, 2, 4252, return_length=4252, cdw10=1) +
          nvmf_pt(0, 0x09, 0, 0, 156, cdw10=7) + nvmf_pt(0, 0x0A, 0, 2, 220, cdw10=3))
    write(t, "vendor", nvmf_pt(0x10, 0xC5, 0, 2, 172, cdw10=4) + nvmf_pt(0x10, 0xC5, 0, 1, 200, data_length=4096,
                                                                         cdw10=1024) +
          nvmf_pt(0x20, 0x81, 1, 1, 160, data_length=4, cdw10=1))
    write(t, "nvm", nvmf_pt(0, 0x05, 1, 1, 156 + 512, data_length=512, nsid=1) + nvmf_pt(0, 0x09, 1, 1, 172,
                                                                                         data_length=16) +
          nvmf_pt(0, 0x02, 1, 2, 156))
    write(t, "lengths_past_srb", nvmf_pt(0x01, 0x81, 0, 1, 161, data_length=5, cdw11=5) +
          nvmf_pt(0, 0x02, 0, 2, 200, return_length=0x100000, cdw10=0xFFFF0000, cdw11=0xFFFF) +
          nvmf_pt(0x04, 0x11, 0, 1, 200, data_length=4096, cdw10=1023))
    write(t, "aer_and_signature", nvmf_pt(0x40, 0x0C, 0, 0, 156) * 3 + nvmf_pt(0, 0x00, 1, 0, 155) +
          nvmf_pt(0, 0x00, 1, 0, 156, bad_signature=True))


# --- The iSER test target: iSER header + BHS messages, each after a 16-bit length.
def iser_message(opcode, flags=0x80, data=b"", iser=0x10, itt=1, cmdsn=1, edtl=0, cdb=b"", stags=(0, 0, 0, 0),
                 immediate=False, b8=b"", expstatsn=0):
    h = bytearray(48)
    h[28:32] = be32(expstatsn)
    h[0] = opcode | (0x40 if immediate else 0)
    h[1] = flags
    h[5:8] = be24(len(data))
    if b8:
        h[8:8 + len(b8)] = b8
    h[16:20] = be32(itt)
    h[20:24] = be32(edtl)
    h[24:28] = be32(cmdsn)
    h[32:32 + len(cdb)] = cdb
    head = bytes([iser, 0, 0, 0]) + be32(stags[0]) + struct.pack(">Q", stags[1]) + be32(stags[2]) + \
        struct.pack(">Q", stags[3])
    m = head + bytes(h) + padded(data)
    return le16(len(m)) + m


def iser_target():
    t = "iser_target_fuzz"
    first = text("InitiatorName=iqn.fuzz:host", "TargetName=iqn.2026-12.com.example.g7:fuzz", "AuthMethod=None")
    login = iser_message(0x03, 0x81, first, immediate=True, b8=b"\x40") + \
        iser_message(0x03, 0x87, text("RDMAExtensions=Yes", "MaxBurstLength=262144"), immediate=True, b8=b"\x40")
    write(t, "login_none", b"\x00" + login)
    chap = iser_message(0x03, 0x01, text("InitiatorName=iqn.fuzz:host", "TargetName=iqn.2026-12.com.example.g7:fuzz",
                                         "AuthMethod=CHAP"), immediate=True, b8=b"\x40") + \
        iser_message(0x03, 0x01, text("CHAP_A=7,5"), immediate=True, b8=b"\x40") + \
        iser_message(0x03, 0x81, text("CHAP_N=iqn.fuzz:host", "CHAP_R=0x00112233445566778899aabbccddeeff"),
                     immediate=True, b8=b"\x40")
    write(t, "login_chap", b"\x01" + chap)
    # The first request's text in two chunks: the second acknowledging the target's empty
    # answer to the first (StatSN 0x100), or sent before it.
    cut = len(first) // 2
    for name, ack in (("login_continued", 0x101), ("login_continued_early", 0)):
        write(t, name, b"\x00" + iser_message(0x03, 0x40, first[:cut], immediate=True, b8=b"\x40") +
              iser_message(0x03, 0x81, first[cut:], immediate=True, b8=b"\x40", expstatsn=ack) +
              iser_message(0x03, 0x87, text("RDMAExtensions=Yes"), immediate=True, b8=b"\x40", expstatsn=ack + 1))
    # The target's answers in 32-byte parts, each asked for by an empty request.
    # The stage ends with a later request, once the initiator has the whole answer.
    def ask(statsn):
        return iser_message(0x03, 0x04, immediate=True, b8=b"\x40", expstatsn=statsn)

    def again(statsn):
        return iser_message(0x03, 0x87, immediate=True, b8=b"\x40", expstatsn=statsn)

    write(t, "login_answer_in_parts", b"\x04" + iser_message(0x03, 0x81, first, immediate=True, b8=b"\x40") +
          iser_message(0x03, 0x87, text("RDMAExtensions=Yes", "MaxBurstLength=262144", "HeaderDigest=None",
                                        "DataDigest=None"), immediate=True, b8=b"\x40", expstatsn=0x101) +
          ask(0x102) + ask(0x103) + again(0x104) + ask(0x105) + again(0x106))
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 4, 0])
    write10 = bytes([0x2a, 0, 0, 0, 0, 8, 0, 0, 2, 0])
    io = iser_message(0x01, 0xc1, iser=0x14, itt=5, cmdsn=1, edtl=2048, cdb=read10, stags=(0, 0, 0x66, 0x8000)) + \
        iser_message(0x01, 0xa1, b"\xab" * 512, iser=0x18, itt=6, cmdsn=2, edtl=1024, cdb=write10,
                     stags=(0x77, 0x2200, 0, 0)) + \
        iser_message(0x00, 0x80, b"ping", itt=7, cmdsn=3, immediate=True) + \
        iser_message(0x04, 0x80, text("SendTargets=All"), itt=8, cmdsn=3) + \
        iser_message(0x02, 0x81, itt=9, cmdsn=4, edtl=5, immediate=True) + \
        iser_message(0x06, 0x80, itt=10, cmdsn=4, immediate=True)
    write(t, "full_feature", b"\x02" + io)
    write(t, "short_and_long", b"\x02" + le16(40) + b"\x10" * 40 + iser_message(0x00, 0x80, b"abc")[:-2])


def iser_redirect():
    t = "iser_redirect_fuzz"
    write(t, "ipv4_port_tag", b"TargetAddress=10.1.0.10:3261,1\0")
    write(t, "ipv6", b"TargetPortalGroupTag=1\0TargetAddress=[fe80::1]:3260,1\0")
    write(t, "ipv4_plain", b"TargetAddress=192.168.5.5\0")
    write(t, "long_value", b"TargetAddress=" + b"1" * 300 + b"\0")
    write(t, "no_key", b"TargetAlias=disk\0")
    write(t, "long_port_digits", b"TaTargetAddress=00000000000002:646082434480ess=4\0")


def nvmf_controller():
    t = "nvmf_controller_fuzz"

    def le16(v):
        return struct.pack("<H", v & 0xFFFF)

    def le32(v):
        return struct.pack("<I", v & 0xFFFFFFFF)

    def le64(v):
        return struct.pack("<Q", v)

    def sqe(opcode, cid, nsid, cdw10=0, cdw11=0, cdw12=0, length=0, fctype=None, tail=b""):
        e = bytearray(64)
        e[0] = opcode
        e[1] = 0x40
        e[2:4] = le16(cid)
        e[4:8] = le32(nsid)
        if fctype is not None:
            e[4:8] = bytes(4)
            e[4] = fctype
        e[24:32] = le64(0x10000)
        e[32:35] = le32(length)[:3]
        e[35:39] = le32(0x1234)
        e[39] = 0x4F if length else 0x40
        e[40:44] = le32(cdw10)
        e[44:48] = le32(cdw11)
        e[48:52] = le32(cdw12)
        if tail:
            e[40:40 + len(tail)] = tail
        return bytes(e)

    def record(queue, entry, data=b""):
        return bytes([queue]) + entry + le16(len(data)) + data

    io_request = le16(0) + le16(1) + le16(128) + le16(127) + bytes(24)
    subnqn = b"nqn.2026-12.io.qv.test:subsystem-1"
    hostnqn = b"nqn.2026-12.io.qv.test:fuzz"
    connect_data = bytearray(1024)
    connect_data[0] = 1  # the harness's host id
    connect_data[16:18] = le16(1)
    connect_data[256:256 + len(subnqn)] = subnqn
    connect_data[512:512 + len(hostnqn)] = hostnqn
    io_connect = sqe(0x7F, 3, 0, length=1024, fctype=0x01, tail=le16(0) + le16(1) + le16(127))
    write(t, "identify", bytes([0, 0]) + io_request + record(0, sqe(0x06, 5, 0, cdw10=1, length=4096)))
    write(t, "io_write_read", bytes([0, 0]) + io_request + record(1, io_connect, bytes(connect_data)) +
          record(1, sqe(0x01, 6, 1, cdw10=8, length=512), bytes(range(256)) * 2) +
          record(1, sqe(0x02, 7, 1, cdw10=8, length=512)))
    write(t, "discovery_log", bytes([2, 0]) + io_request +
          record(0, sqe(0x02, 8, 0, cdw10=0x70 | (511 << 16), length=2048)))
    write(t, "disabled", bytes([1, 1]) + io_request + record(0, sqe(0x06, 9, 0, cdw10=0, length=4096)))


# --- qvnvmfx64: SCSI requests through the translation.
def nvmf_scsi_item(cdb, size, caps=1, lun=0, out=b""):
    lengths = {6: 0, 10: 1, 12: 2, 16: 3}
    cdb = bytes(cdb)
    body = bytes([caps, lun, lengths[len(cdb)]]) + cdb + bytes(16 - len(cdb)) + le16(size) + bytes([1 if out else 0])
    return body + bytes(out)


def nvmf_scsi():
    t = "nvmf_scsi_fuzz"
    write(t, "read_write", nvmf_scsi_item([0x28, 0, 0, 0, 0, 8, 0, 0, 2, 0], 1024) +
          nvmf_scsi_item([0x2A, 8, 0, 0, 0, 8, 0, 0, 1, 0], 512, out=bytes(range(256)) * 2) +
          nvmf_scsi_item([0x08, 0, 0, 1, 1, 0], 512) +
          nvmf_scsi_item([0x88, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xFF, 0, 0, 0, 1, 0, 0], 512))
    write(t, "inquiry", nvmf_scsi_item([0x12, 0, 0, 0, 36, 0], 36) + nvmf_scsi_item([0x12, 1, 0x80, 0, 255, 0], 255) +
          nvmf_scsi_item([0x12, 1, 0x83, 1, 0, 0], 256, caps=0x21) + nvmf_scsi_item([0x12, 1, 0, 0, 5, 0], 4))
    write(t, "capacity_luns", nvmf_scsi_item([0x25] + [0] * 9, 8) +
          nvmf_scsi_item([0x9E, 0x10] + [0] * 11 + [32, 0, 0], 32) +
          nvmf_scsi_item([0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0], 16) + nvmf_scsi_item([0x03, 1, 0, 0, 252, 0], 8))
    write(t, "mode", nvmf_scsi_item([0x1A, 0, 0x3F, 0, 255, 0], 255) +
          nvmf_scsi_item([0x5A, 0x18, 0x08, 0, 0, 0, 0, 0, 255, 0], 255) +
          nvmf_scsi_item([0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0], 28, out=bytes(8) + bytes([8, 0x12, 4]) + bytes(17)) +
          nvmf_scsi_item([0x15, 0x10, 0, 0, 24, 0], 24, out=bytes([0, 0, 0, 200]) + bytes(20)))
    write(t, "log_power_buffer", nvmf_scsi_item([0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0], 255, caps=5) +
          nvmf_scsi_item([0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 16, 0], 16) + nvmf_scsi_item([0x1B, 0, 0, 0, 0x30, 0], 0) +
          nvmf_scsi_item([0x3B, 5, 1, 0, 0, 8, 0, 0, 8, 0], 8, out=bytes(8)) + nvmf_scsi_item([0x35] + [0] * 9, 0))


# --- qvnvmfx64's response path: a model byte, then one action per answered capsule.
def nvmf_response():
    t = "nvmf_response_fuzz"
    as_is = bytes([0])
    def patch(*pairs):
        return bytes([5, len(pairs)]) + b"".join(le16(at) + bytes([v]) for at, v in pairs)
    # An answer of each kind the bring-up sees, unchanged: 2 queues granted, asked 1.
    write(t, "plain", bytes([0x09]))
    write(t, "namespace_management", bytes([0x0D]))
    # Short, foreign-CID, duplicated and unasked-for messages among the answers.
    write(t, "bad_capsules", bytes([0x09]) + bytes([2, 8]) + bytes([3]) + le16(0x7FFF) + bytes([4]) +
          bytes([6, 16]) + bytes(range(16)) + bytes([7]) + le16(0xFFFF) + as_is * 3 + bytes([6, 3, 1, 2, 3]))
    # Statuses and an invalidation of some other key.
    write(t, "statuses", bytes([0x0D]) + as_is * 4 + bytes([1]) + le16(0x0B) + bytes([1]) + le16(0x0182) +
          bytes([8 | 0]) + le32(0x12345678) + bytes([1]) + le16(0x0002))
    # Identify data patched: NN, OACS, an LBA format with a huge block size, metadata.
    write(t, "identify_data", bytes([0x0D]) + as_is * 4 + patch((516, 0xFF), (517, 0xFF), (256, 0x0F)) +
          patch((0, 0xFF), (4, 0xFF), (508, 0xFF)) + patch((130, 0x20), (26, 0x0F)) + patch((128, 8)) +
          patch((0, 1), (1, 2)))
    # LBA Range Type answered with data: a hidden range, a read-only one.
    write(t, "lba_range", bytes([0x09]) + as_is * 7 + patch((1, 0x02)) + patch((1, 0x00)) + patch((1, 0x01)))


if __name__ == "__main__":
    iscsi_receive()
    iscsi_login()
    iscsi_text()
    nic_oid()
    nic_rx()
    virt_dcb()
    ctl_ioctl()
    rdma_segment()
    iser_srb()
    iser_srb_management()
    iser_ibft()
    tcp_mpa()
    nvmf_srb()
    pfvf_pf()
    pfvf_vf()
    cm_mpa()
    iwarp_cqe()
    nd_ioctl()
    uverbs_cmd()
    cm_pass_accept()
    pd_rx()
    ctl_dump()
    cm_syn_options()
    nvmf_passthrough()
    iser_target()
    nvmf_controller()
    iser_redirect()
    nvmf_scsi()
    nvmf_response()

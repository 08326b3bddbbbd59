// Task offload records: what a miniport reports it can offload (NDIS_OFFLOAD), the
// parameters the protocol stack sets (OID_TCP_OFFLOAD_PARAMETERS), the frame
// encapsulation it announces (OID_OFFLOAD_ENCAPSULATION) and TCP connection offload.
#pragma once

#include "ndis/types.h"

// Encapsulation words of the offload records.
#define NDIS_ENCAPSULATION_NOT_SUPPORTED 0x00000000
// These are single bits, so a field can name several framings at once: 0x2 | 0x4 = 0x6 stands for
// plain 802.3 frames and for 802.3 frames with a priority and VLAN tag.
#define NDIS_ENCAPSULATION_NULL 0x00000001
#define NDIS_ENCAPSULATION_IEEE_802_3 0x00000002
#define NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q 0x00000004
#define NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q_IN_OOB 0x00000008
#define NDIS_ENCAPSULATION_IEEE_LLC_SNAP_ROUTED 0x00000010

// Values for the two-bit support fields below. Not supported is 0, so a part that has been zeroed
// offers nothing until its fields are filled.
#define NDIS_OFFLOAD_NOT_SUPPORTED 0
#define NDIS_OFFLOAD_SUPPORTED 1

// Encapsulated-packet types (EncapsulationTypes bits).
#define NDIS_ENCAPSULATION_TYPE_GRE_MAC 0x00000001
// The types are bits, so GRE and VXLAN together are 0x3. The fields that carry them are UCHARs,
// which leaves no room for a type above 0x80.
#define NDIS_ENCAPSULATION_TYPE_VXLAN 0x00000002

// ---------------------------------------------------------------------------
// NDIS_OFFLOAD and its parts.

typedef struct _NDIS_TCP_IP_CHECKSUM_OFFLOAD {
    // Transmit and receive, IPv4 and IPv6 are reported apart because hardware may handle one and
    // not another. Each part is 8 bytes: the encapsulation word, then one ULONG whose low bits
    // hold the two-bit fields.
    struct {
        ULONG Encapsulation;
        ULONG IpOptionsSupported : 2;
        ULONG TcpOptionsSupported : 2;
        ULONG TcpChecksum : 2;
        ULONG UdpChecksum : 2;
        ULONG IpChecksum : 2;
    } IPv4Transmit;
    struct {
        ULONG Encapsulation;
        ULONG IpOptionsSupported : 2;
        ULONG TcpOptionsSupported : 2;
        ULONG TcpChecksum : 2;
        ULONG UdpChecksum : 2;
        ULONG IpChecksum : 2;
    } IPv4Receive;
    struct {
        ULONG Encapsulation;
        // The IPv6 parts have no IpChecksum field because the IPv6 header carries no checksum.
        // Extension headers take the place of the IPv4 options.
        ULONG IpExtensionHeadersSupported : 2;
        ULONG TcpOptionsSupported : 2;
        ULONG TcpChecksum : 2;
        ULONG UdpChecksum : 2;
    } IPv6Transmit;
    struct {
        ULONG Encapsulation;
        ULONG IpExtensionHeadersSupported : 2;
        ULONG TcpOptionsSupported : 2;
        ULONG TcpChecksum : 2;
        ULONG UdpChecksum : 2;
    } IPv6Receive;
} NDIS_TCP_IP_CHECKSUM_OFFLOAD, *PNDIS_TCP_IP_CHECKSUM_OFFLOAD;
// Four parts of 8 bytes. The size fixes where every later member of NDIS_OFFLOAD starts, so a
// field added here would shift them all.
static_assert(sizeof(NDIS_TCP_IP_CHECKSUM_OFFLOAD) == 32);

// Version 1 of large send covers IPv4 alone; IPv6 has its limits in the version 2 record.
typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_V1 {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        // The fewest segments a send must split into before it is worth offloading. With a minimum
        // of 2 and an MSS of 1460, a payload of 2920 bytes qualifies and one of 1000 does not.
        ULONG MinSegmentCount;
        ULONG TcpOptions : 2;
        ULONG IpOptions : 2;
    } IPv4;
} NDIS_TCP_LARGE_SEND_OFFLOAD_V1, *PNDIS_TCP_LARGE_SEND_OFFLOAD_V1;
static_assert(sizeof(NDIS_TCP_LARGE_SEND_OFFLOAD_V1) == 16);

// Three parts: 20 bytes of general support, then one ULONG of two-bit fields each for AH and ESP,
// 28 bytes in all.
typedef struct _NDIS_IPSEC_OFFLOAD_V1 {
    struct {
        ULONG Encapsulation;
        ULONG AhEspCombined;
        ULONG TransportTunnelCombined;
        ULONG IPv4Options;
        ULONG Flags;
    } Supported;
    struct {
        ULONG Md5 : 2;
        ULONG Sha_1 : 2;
        ULONG Transport : 2;
        ULONG Tunnel : 2;
        ULONG Send : 2;
        ULONG Receive : 2;
    } IPv4AH;
    struct {
        ULONG Des : 2;
        ULONG Reserved : 2;
        ULONG TripleDes : 2;
        ULONG NullEsp : 2;
        ULONG Transport : 2;
        ULONG Tunnel : 2;
        ULONG Send : 2;
        ULONG Receive : 2;
    } IPv4ESP;
} NDIS_IPSEC_OFFLOAD_V1, *PNDIS_IPSEC_OFFLOAD_V1;
static_assert(sizeof(NDIS_IPSEC_OFFLOAD_V1) == 28);

// The two halves differ in size: IPv4 takes 12 bytes and IPv6 takes 16, because IPv6 adds a word
// for extension headers and TCP options. Code can't treat them as one type.
typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_V2 {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
    } IPv4;
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG IpExtensionHeadersSupported : 2;
        ULONG TcpOptionsSupported : 2;
    } IPv6;
} NDIS_TCP_LARGE_SEND_OFFLOAD_V2, *PNDIS_TCP_LARGE_SEND_OFFLOAD_V2;
static_assert(sizeof(NDIS_TCP_LARGE_SEND_OFFLOAD_V2) == 28);

typedef struct _NDIS_IPSEC_OFFLOAD_V2 {
    ULONG Encapsulation;
    // Eleven one-byte flags follow the encapsulation word and end at byte 15, so the compiler adds
    // one byte of padding before UdpEsp at 16. A twelfth flag would fill that byte without moving
    // anything.
    BOOLEAN IPv6Supported;
    BOOLEAN IPv4Options;
    BOOLEAN IPv6NonIPsecExtensionHeaders;
    BOOLEAN Ah;
    BOOLEAN Esp;
    BOOLEAN AhEspCombined;
    BOOLEAN Transport;
    BOOLEAN Tunnel;
    BOOLEAN TransportTunnelCombined;
    BOOLEAN LsoSupported;
    BOOLEAN ExtendedSequenceNumbers;
    ULONG UdpEsp;
    ULONG AuthenticationAlgorithms;
    ULONG EncryptionAlgorithms;
    ULONG SaOffloadCapacity;
} NDIS_IPSEC_OFFLOAD_V2, *PNDIS_IPSEC_OFFLOAD_V2;
static_assert(sizeof(NDIS_IPSEC_OFFLOAD_V2) == 32);

// Two single bytes with no encapsulation word. In NDIS_OFFLOAD they end at 146, and two bytes of
// padding follow because the next member needs 4-byte alignment.
typedef struct _NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD {
    struct {
        BOOLEAN Enabled;
    } IPv4;
    struct {
        BOOLEAN Enabled;
    } IPv6;
} NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD, *PNDIS_TCP_RECV_SEG_COALESCE_OFFLOAD;
static_assert(sizeof(NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD) == 2);

// Offloads on NVGRE (GRE with a MAC payload) frames. Each 4-bit field is a set of the
// IP versions and transports the offload serves; 0 for none.
typedef struct _NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD {
    // Five 4-bit fields share this ULONG and use its low 20 bits. A value above 15 would lose its
    // upper bits when stored.
    ULONG TransmitChecksumOffloadSupported : 4;
    ULONG ReceiveChecksumOffloadSupported : 4;
    ULONG LsoV2Supported : 4;
    ULONG RssSupported : 4;
    ULONG VmqSupported : 4;
    ULONG MaxHeaderSizeSupported;
} NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD, *PNDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD;
static_assert(sizeof(NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD) == 8);

#define NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_UDP_PORT_CONFIGURABLE 0x00000001

// Offloads on VXLAN frames, with the UDP port that marks them.
typedef struct _NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2 {
    // The first two words are laid out as in the GRE record; the flags, the port and the reserved
    // words come after them.
    ULONG TransmitChecksumOffloadSupported : 4;
    ULONG ReceiveChecksumOffloadSupported : 4;
    ULONG LsoV2Supported : 4;
    ULONG RssSupported : 4;
    ULONG VmqSupported : 4;
    ULONG MaxHeaderSizeSupported;
    ULONG Flags;  // NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_*
    USHORT VxlanUDPPortNumber;
    USHORT Reserved0;
    ULONG Reserved1;
} NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2, *PNDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2;
static_assert(sizeof(NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2) == 20);

// Both halves are 16 bytes. IPv4 gives the sub-MSS field a whole ULONG, while IPv6 packs it into
// one bit beside the extension header field.
typedef struct _NDIS_UDP_SEGMENTATION_OFFLOAD {
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG SubMssFinalSegmentSupported;
    } IPv4;
    struct {
        ULONG Encapsulation;
        ULONG MaxOffLoadSize;
        ULONG MinSegmentCount;
        ULONG SubMssFinalSegmentSupported : 1;
        ULONG IpExtensionHeadersSupported : 2;
    } IPv6;
} NDIS_UDP_SEGMENTATION_OFFLOAD, *PNDIS_UDP_SEGMENTATION_OFFLOAD;
static_assert(sizeof(NDIS_UDP_SEGMENTATION_OFFLOAD) == 32);

typedef struct _NDIS_UDP_RSC_OFFLOAD {
    BOOLEAN IPv4Enabled;
    BOOLEAN IPv6Enabled;
    USHORT Reserved;
} NDIS_UDP_RSC_OFFLOAD, *PNDIS_UDP_RSC_OFFLOAD;
static_assert(sizeof(NDIS_UDP_RSC_OFFLOAD) == 4);

// Grows by appending: a newer revision adds members after those of the older one, so a reader of
// an older revision finds its members at the same offsets. Members must not be reordered or
// inserted in the middle.
typedef struct _NDIS_OFFLOAD {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OFFLOAD
    NDIS_TCP_IP_CHECKSUM_OFFLOAD Checksum;
    NDIS_TCP_LARGE_SEND_OFFLOAD_V1 LsoV1;
    NDIS_IPSEC_OFFLOAD_V1 IPsecV1;
    NDIS_TCP_LARGE_SEND_OFFLOAD_V2 LsoV2;
    ULONG Flags;
    // Revision 2 (NDIS 6.1).
    NDIS_IPSEC_OFFLOAD_V2 IPsecV2;
    // Revision 3 (NDIS 6.30).
    NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD Rsc;
    NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD EncapsulatedPacketTaskOffloadGre;
    // Revision 4 (NDIS 6.50).
    NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2 EncapsulatedPacketTaskOffloadVxlan;
    // One byte at offset 176. UdpSegmentation needs 4-byte alignment and so starts at 180, after
    // three bytes of padding.
    UCHAR EncapsulationTypes;  // NDIS_ENCAPSULATION_TYPE_* bits enabled now
    // Later revisions (up to 7, NDIS 6.85).
    NDIS_UDP_SEGMENTATION_OFFLOAD UdpSegmentation;
    NDIS_UDP_RSC_OFFLOAD UdpRsc;
} NDIS_OFFLOAD, *PNDIS_OFFLOAD;

#define NDIS_OFFLOAD_REVISION_1 1
#define NDIS_OFFLOAD_REVISION_2 2
#define NDIS_OFFLOAD_REVISION_3 3
#define NDIS_OFFLOAD_REVISION_4 4
#define NDIS_OFFLOAD_REVISION_7 7
// Each size runs to the end of the revision's last member and leaves out padding after it. Check
// the size given in a record's header before reading members of a later revision.
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD, Flags)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD, IPsecV2)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD, EncapsulatedPacketTaskOffloadGre)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD, EncapsulationTypes)
#define NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_7 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD, UdpRsc)
static_assert(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_1 == 112);
static_assert(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2 == 144);
static_assert(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3 == 156);
// 177 is odd because the revision ends with the one-byte EncapsulationTypes: 156 + 20 + 1.
// Rounding it up to 180 would give a size that no longer matches the revision.
static_assert(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4 == 177);
static_assert(NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_7 == 216);
// Follows from the part sizes: 4 for the header + 32 of checksum = 36, then 16 of LsoV1 and 28 of
// IPsecV1 = 80.
static_assert(offsetof(NDIS_OFFLOAD, LsoV1) == 36 && offsetof(NDIS_OFFLOAD, LsoV2) == 80);
static_assert(offsetof(NDIS_OFFLOAD, Rsc) == 144 && offsetof(NDIS_OFFLOAD, EncapsulatedPacketTaskOffloadGre) == 148);
static_assert(offsetof(NDIS_OFFLOAD, EncapsulatedPacketTaskOffloadVxlan) == 156);

// ---------------------------------------------------------------------------
// TCP connection offload.

typedef struct _NDIS_TCP_CONNECTION_OFFLOAD {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Encapsulation;
    ULONG SupportIPv4 : 2;
    ULONG SupportIPv6 : 2;
    ULONG SupportIPv6ExtensionHeaders : 2;
    ULONG SupportSack : 2;
    // This field is four bits wide, unlike its two-bit neighbours; together they use 12 bits of
    // one ULONG.
    ULONG CongestionAlgorithm : 4;
    ULONG TcpConnectionOffloadCapacity;
    ULONG Flags;
} NDIS_TCP_CONNECTION_OFFLOAD, *PNDIS_TCP_CONNECTION_OFFLOAD;
#define NDIS_TCP_CONNECTION_OFFLOAD_REVISION_1 1
#define NDIS_SIZEOF_TCP_CONNECTION_OFFLOAD_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_TCP_CONNECTION_OFFLOAD, Flags)
static_assert(NDIS_SIZEOF_TCP_CONNECTION_OFFLOAD_REVISION_1 == 20);

// ---------------------------------------------------------------------------
// OID_OFFLOAD_ENCAPSULATION.

#define NDIS_OFFLOAD_SET_NO_CHANGE 0
// Here 1 means on and 2 means off, the reverse of the LSO and RSC parameter values further down,
// where 1 disables and 2 enables.
#define NDIS_OFFLOAD_SET_ON 1
#define NDIS_OFFLOAD_SET_OFF 2

typedef struct _NDIS_OFFLOAD_ENCAPSULATION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION
    struct {
        // Compare with the constants rather than testing for non-zero: NDIS_OFFLOAD_SET_OFF is 2
        // and would pass as true.
        ULONG Enabled;  // NDIS_OFFLOAD_SET_*
        ULONG EncapsulationType;
        // Bytes of link-layer header before the IP header, for example 14 for a plain Ethernet
        // frame.
        ULONG HeaderSize;
    } IPv4;
    struct {
        ULONG Enabled;
        ULONG EncapsulationType;
        ULONG HeaderSize;
    } IPv6;
} NDIS_OFFLOAD_ENCAPSULATION, *PNDIS_OFFLOAD_ENCAPSULATION;
#define NDIS_OFFLOAD_ENCAPSULATION_REVISION_1 1
#define NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD_ENCAPSULATION, IPv6)
static_assert(NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1 == 28);

// ---------------------------------------------------------------------------
// OID_TCP_OFFLOAD_PARAMETERS.

// Checksum fields.
#define NDIS_OFFLOAD_PARAMETERS_NO_CHANGE 0
// The checksum fields pack two directions into one number that is not a bit mask: 2 is transmit
// only, 3 is receive only and 4 is both.
#define NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED 2
#define NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED 3
#define NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED 4
// Large send and receive coalescing fields.
#define NDIS_OFFLOAD_PARAMETERS_LSOV1_DISABLED 1
// The same number means different things by field: 2 enables large send or coalescing, but in a
// checksum field it enables transmit and disables receive.
#define NDIS_OFFLOAD_PARAMETERS_LSOV1_ENABLED 2
#define NDIS_OFFLOAD_PARAMETERS_LSOV2_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED 2
#define NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED 1
#define NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED 2

// Each offload has its own byte and 0 leaves it as it is, so a request starts from a zeroed record
// and fills in what it wants changed.
typedef struct _NDIS_OFFLOAD_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    UCHAR IPv4Checksum;
    UCHAR TCPIPv4Checksum;
    UCHAR UDPIPv4Checksum;
    UCHAR TCPIPv6Checksum;
    UCHAR UDPIPv6Checksum;
    UCHAR LsoV1;
    UCHAR IPsecV1;
    UCHAR LsoV2IPv4;
    UCHAR LsoV2IPv6;
    UCHAR TcpConnectionIPv4;
    UCHAR TcpConnectionIPv6;
    // The eleven setting bytes end at 15, so one byte of padding puts Flags at 16 and ends
    // revision 1 at 20.
    ULONG Flags;
    // Revision 2 (NDIS 6.1).
    UCHAR IPsecV2;
    UCHAR IPsecV2IPv4;
    // Revision 3 (NDIS 6.30).
    UCHAR RscIPv4;
    UCHAR RscIPv6;
    // Takes the NDIS_OFFLOAD_SET_* values, so 1 turns it on, while 1 in the RSC bytes just above
    // turns coalescing off.
    UCHAR EncapsulatedPacketTaskOffload;  // NDIS_OFFLOAD_SET_*
    UCHAR EncapsulationTypes;             // NDIS_ENCAPSULATION_TYPE_* bits
    // Revision 4 (NDIS 6.50).
    USHORT VxlanUDPPortNumber;
} NDIS_OFFLOAD_PARAMETERS, *PNDIS_OFFLOAD_PARAMETERS;
#define NDIS_OFFLOAD_PARAMETERS_REVISION_1 1
#define NDIS_OFFLOAD_PARAMETERS_REVISION_2 2
#define NDIS_OFFLOAD_PARAMETERS_REVISION_3 3
#define NDIS_OFFLOAD_PARAMETERS_REVISION_4 4
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD_PARAMETERS, Flags)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD_PARAMETERS, IPsecV2IPv4)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD_PARAMETERS, EncapsulationTypes)
#define NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_OFFLOAD_PARAMETERS, VxlanUDPPortNumber)
static_assert(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1 == 20);
// Revision 2 adds two bytes to the 20 of revision 1. Revision 3 adds four more, and the port then
// sits at 26, already aligned, and ends at 28.
static_assert(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2 == 22);
static_assert(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3 == 26);
static_assert(NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4 == 28);

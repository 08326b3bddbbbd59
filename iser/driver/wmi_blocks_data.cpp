// The data blocks of the adapter's iSCSI WMI context. Every builder checks the caller's
// buffer first and answers DATA_OVERRUN with the size it needs; nothing secret is
// answered (the initiator's CHAP secret is reported with length 0).
#include <iscsi_wmi.h>
#include <ntstrsafe.h>

#include "driver/bus_attach.h"
#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/registry.h"
#include "driver/wmi_blocks.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/conn_keys.h"
#include "iscsi/session.h"

// Turns a GUID index of the adapter context into the bytes of its WMI answer.
// IserBuildWmiDataBlock picks the builder, and _Need settles the size and status before a block is
// written. Builders that list sessions hold the default initiator's node lock from the count to
// the last entry, so that the size they promised and the entries they write agree. The login
// queues' own locks are taken inside the node lock, in that order. Sessions, connections and the
// adapter are identified by the addresses of the login record, the connection and the extension,
// so the same session can be matched across blocks.
static_assert(sizeof(IserNodeArea) <= ISCSI_INITIATOR_NODE_DRIVER_AREA);

namespace {

// 255 characters of two bytes each.
constexpr ULONG kCountedStringBytes = 510;
// The identity block of bus command 51: the chip version word (bits 4-7 the
// generation, bits 0-3 the revision) and the serial number text.
constexpr ULONG kIdentityChipVersion = 0x194;
// Byte offset into the identity block; the text there takes 17 bytes and is not relied on to be
// terminated.
constexpr ULONG kIdentitySerial = 4;
constexpr ULONG kIdentitySerialLength = 17;

// Widens a narrow string into a fixed-size field. Length is 510 whatever the text, so the
// terminator marks its real end: "G9" gives Length 510 and the characters G, 9, 0. The default
// limit puts the terminator at index 254 at the latest, the last of the 255 characters that Length
// covers.
void _Counted(ISCSI_WMI_STRING256* s, const char* text, ULONG limit = 254)
{
    s->Length = kCountedStringBytes;
    ULONG i = 0;
    // The cast to UCHAR prevents sign extension: the char 0xE9 becomes 0x00E9 rather than 0xFFE9.
    for (; i < limit && text[i] != '\0'; i++) s->Buffer[i] = static_cast<UCHAR>(text[i]);
    s->Buffer[i] = 0;
}

// Returns the whole chip version word in spite of the name; the caller extracts the generation and
// the revision from it.
ULONG _Generation(iSCSIHBAExtension* e)
{
    ULONG word = 0;
    RtlCopyMemory(&word, e->bus.adapterInfo + kIdentityChipVersion, sizeof(word));
    return word;
}

// Callers hold the node lock and keep it while they walk the same ids, otherwise the count could
// differ from the number of entries they then write.
ULONG _SessionsWithTargetId(iSCSIHBAExtension* e)
{
    ULONG n = 0;
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (SessionOfTarget(e, id) != NULL) n++;
    return n;
}

// Stores the needed length before comparing, so that a refused caller still learns it. An exact
// fit passes: 100 needed with 100 available is SUCCESS, with 99 it is DATA_OVERRUN and *size is
// 100.
UCHAR _Need(ULONG needed, ULONG avail, PULONG size)
{
    *size = needed;
    return avail < needed ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
}

// Writes the header of a list block at Buffer: the adapter and how many records follow.
void _ListHeader(PUCHAR buffer, iSCSIHBAExtension* e, ULONG count)
{
    auto* h = reinterpret_cast<ISCSI_WMI_LIST_HEADER*>(buffer);
    h->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
    h->Count = count;
}

UCHAR _HbaInformation(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(sizeof(ISCSI_HBA_INFORMATION), avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    auto* info = reinterpret_cast<ISCSI_HBA_INFORMATION*>(buffer);
    // One scratch buffer serves the strings in turn: each is formatted here and copied out by
    // _Counted before the next overwrites it. It comes from pool because 1024 bytes is a lot for a
    // kernel stack.
    auto* text = static_cast<char*>(QviserAllocatePool(1024, ISER_TAG_LOCL));
    if (text == NULL) {
        // Without its scratch buffer the block is answered zeroed, all of it.
        RtlZeroMemory(buffer, sizeof(*info));
        return SRB_STATUS_SUCCESS;
    }
    RtlZeroMemory(buffer + 14, sizeof(*info) - 14);
    info->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
    info->IntegratedTCPIP = 0;
    info->RequiresBinaryIpAddresses = 1;
    info->VersionWord = 1;
    // Each address counts as a port: two IPv4 addresses and one IPv6 address make 3.
    info->NumberOfPorts = e->NumV4Address + e->NumV6Address;
    info->MaxCDBLength = 16;
    info->BiDiScsiCommands = 0;
    const ULONG version = _Generation(e);
    // For a version word ending in 0x51 the generation is 5, so the chip is "G8", and the revision
    // 1 is shown as "A2" below. A generation other than 4 or 5 is named "G9".
    const ULONG generation = (version >> 4) & 0xF;
    const char* chip = generation == 4 ? "G7" : generation == 5 ? "G8" : "G9";
    _Counted(&info->VendorID, "Quorvix Ruzezidezorero");
    RtlStringCbPrintfA(text, 1024, "%s iSCSI HBA adapter", chip);
    _Counted(&info->VendorModel, text);
    RtlStringCbPrintfA(text, 1024, "A%x", (version & 0xF) + 1);
    _Counted(&info->VendorVersion, text);
    ULONG firmware = 0;
    RtlCopyMemory(&firmware, e->bus.adapterInfo + VBD_IDENTITY_FW_VERSION, sizeof(firmware));
    RtlStringCbPrintfA(text, 1024, "%u.%u.%u.%u", (firmware >> 24) & 0xFF, (firmware >> 16) & 0xFF,
                       (firmware >> 8) & 0xFF, firmware & 0xFF);
    _Counted(&info->FirmwareVersion, text);
    RtlStringCbPrintfA(text, 1024, "%x", generation);
    _Counted(&info->AsicVersion, text);
    // The option ROM's version: bytes 16 to 19 of the bus's answer, 0xFF in the first
    // when there is none. The scratch buffer takes the answer first.
    static_assert(ISER_OPTION_ROM_BYTES <= 1024 - 64);
    // The answer sits 64 bytes into the scratch buffer because the version text is formatted into
    // the first 64 from these very bytes; sharing the same start would overwrite them while they
    // are read. The assertion above guarantees that the answer fits behind that gap.
    PUCHAR rom = reinterpret_cast<PUCHAR>(text) + 64;
    RtlZeroMemory(rom, ISER_OPTION_ROM_BYTES);
    // A return of 0 is the query's success. A failed query and a leading 0xFF both end in the text
    // that no ROM is present.
    if (IserVbdQueryOptionRom(e, rom) == 0 && rom[VBD_OPTROM_VERSION] != 0xFF)
        RtlStringCbPrintfA(text, 64, "%d.%d.%d.%d", rom[VBD_OPTROM_VERSION], rom[VBD_OPTROM_VERSION + 1],
                           rom[VBD_OPTROM_VERSION + 2], rom[VBD_OPTROM_VERSION + 3]);
    else
        RtlStringCbCopyA(text, 64, "No OptionRom Present");
    _Counted(&info->OptionRomVersion, text);
    // Clearing the buffer first supplies the terminator that the 17 copied bytes may lack, and
    // removes what is left of the earlier strings and the ROM answer.
    RtlZeroMemory(text, 1024);
    RtlCopyMemory(text, e->bus.adapterInfo + kIdentitySerial, kIdentitySerialLength);
    _Counted(&info->SerialNumber, text, 223);
    RtlStringCbPrintfA(text, 1024, "%s iSCSI Driver", chip);
    _Counted(&info->DriverName, text);
    QviserFreePool(text, ISER_TAG_LOCL);
    return SRB_STATUS_SUCCESS;
}

void _TrafficOf(iscsi_session* s, ULONG64* sent, ULONG64* received, ULONG64* pdusSent, ULONG64* pdusReceived)
{
    *sent = static_cast<ULONG64>(s->bytes_sent);
    *received = static_cast<ULONG64>(s->bytes_received);
    *pdusSent = static_cast<ULONG64>(s->pdus_sent);
    *pdusReceived = static_cast<ULONG64>(s->pdus_received);
}

// Unlike _Counted, Length is the text's true size in bytes without the terminator: "abc" gives 6.
// At most 222 characters are taken, longer names being cut, which leaves a place for the
// terminator.
void _CountedName(ISCSI_WMI_NAME* name, const char* text)
{
    ULONG i = 0;
    for (; i < 222 && text[i] != '\0'; i++) name->Buffer[i] = static_cast<UCHAR>(text[i]);
    name->Buffer[i] = 0;
    name->Length = static_cast<USHORT>(i * sizeof(WCHAR));
}

// The session's counted target name, as establishment stored it.
void _TargetNameOf(ISCSI_WMI_NAME* name, iscsi_session* s)
{
    // The name is copied raw between two types. The assertion catches a change of size only; the
    // order of the fields has to be kept the same by hand.
    static_assert(sizeof(ISCSI_WMI_NAME) == sizeof(CountedWideName));
    RtlCopyMemory(name, &QviserLunsOf(s)->targetName, sizeof(*name));
}

// Packs the ISID and the TSIH into one number: the six ISID bytes as they lie in memory fill the
// low 48 bits, first byte lowest, and the TSIH the top 16. ISID bytes 40 00 01 37 00 00 with TSIH
// 2 give 0x0002000037010040.
ULONG64 _Identity(iscsi_session* s)
{
    ULONG64 v = 0;
    static_assert(sizeof(s->isid) >= 6);
    RtlCopyMemory(&v, &s->isid, 6);
    v |= static_cast<ULONG64>(s->tsih) << 48;
    return v;
}

// Connection (4) and session (5) statistics: one entry per session with a target id.
UCHAR _Statistics(iSCSIHBAExtension* e, bool sessions, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    // Before the node exists there is no lock to take and nothing to list, so the answer is an
    // empty success.
    if (node == NULL) {
        *size = 0;
        return SRB_STATUS_SUCCESS;
    }
    const ULONG entry = sessions ? sizeof(ISCSI_SESSION_STATISTICS) : sizeof(ISCSI_CONNECTION_STATISTICS);
    // Held until the last entry is written: a session added after the count would run past the
    // checked size, and one released meanwhile would leave a stale pointer.
    os_lock(__func__, node->lock);
    const ULONG needed = entry * _SessionsWithTargetId(e);
    if (_Need(needed, avail, size) == SRB_STATUS_SUCCESS) {
        // With no sessions the needed size is 0 and the buffer is not touched at all.
        if (needed != 0) RtlZeroMemory(buffer, needed);
        ULONG at = 0;
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
            iscsi_session* s = SessionOfTarget(e, id);
            if (s == NULL) continue;
            if (sessions) {
                auto* st = reinterpret_cast<ISCSI_SESSION_STATISTICS*>(buffer + at);
                _TargetNameOf(&st->TargetName, s);
                st->SessionIdentity = _Identity(s);
                st->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
                _TrafficOf(s, &st->BytesSent, &st->BytesReceived, &st->PDUsSent, &st->PDUsReceived);
            } else {
                auto* st = reinterpret_cast<ISCSI_CONNECTION_STATISTICS*>(buffer + at);
                _TargetNameOf(&st->TargetName, s);
                // The connection id comes from the head of the session's connection list, and is 0
                // when the list is empty.
                st->CID = s->connections.head != NULL ? s->connections.head->cid : 0;
                st->SessionIdentity = _Identity(s);
                st->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
                _TrafficOf(s, &st->BytesSent, &st->BytesReceived, &st->PDUsSent, &st->PDUsReceived);
            }
            // Advances only for ids that have a session, so entries are packed: sessions on
            // targets 0 and 5 fill entries 0 and 1.
            at += entry;
        }
    }
    os_unlock(__func__, node->lock);
    // Repeats the comparison _Need made, from the size it stored, since its status was not kept
    // past the block above.
    return *size > avail ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
}

// Type 1 is IPv4, stored as the caller passes it; other types take the IPv6 path. The text form is
// not written, so callers zero the block first.
void _Address(ISCSI_WMI_ADDRESS* a, ULONG type, ULONG v4, ULONG64 high, ULONG64 low)
{
    a->Type = type;
    if (type == 1) {
        a->IpV4Address = v4;
    } else {
        // Each half is a number whose most significant byte goes out first, giving network order:
        // a high half of 0x20010DB800000000 starts the address with 20 01 0D B8.
        for (int i = 0; i < 8; i++) {
            a->IpV6Address[i] = static_cast<UCHAR>(high >> (56 - 8 * i));
            a->IpV6Address[8 + i] = static_cast<UCHAR>(low >> (56 - 8 * i));
        }
    }
    a->TextAddressLength = 512;
}

UCHAR _Portals(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    // The counts are capped before they are used as bounds for indexing the address tables, and
    // the size is computed from the capped values.
    const ULONG v4 = e->NumV4Address < ISER_MAX_V4_ADDRESSES ? e->NumV4Address : ISER_MAX_V4_ADDRESSES;
    const ULONG v6 = e->NumV6Address < ISER_MAX_V6_ADDRESSES ? e->NumV6Address : ISER_MAX_V6_ADDRESSES;
    const ULONG count = v4 + v6;
    if (_Need(sizeof(ULONG) + count * sizeof(ISCSI_PORTAL_INFO), avail, size) != SRB_STATUS_SUCCESS)
        return SRB_STATUS_DATA_OVERRUN;
    RtlZeroMemory(buffer, *size);
    // This block starts with a bare ULONG count, not with the header _ListHeader writes.
    RtlCopyMemory(buffer, &count, sizeof(count));
    for (ULONG i = 0; i < count; i++) {
        auto* p = reinterpret_cast<ISCSI_PORTAL_INFO*>(buffer + sizeof(ULONG) + i * sizeof(ISCSI_PORTAL_INFO));
        p->Index = i;
        p->PortalType = 0;
        p->Protocol = 6;
        // IPv4 entries come first, then IPv6 with the index rebased: with two IPv4 addresses, i =
        // 3 is IPv6 entry 1.
        if (i < v4) {
            _Address(&p->Address, 1, e->IpV4Address[i].address, 0, 0);
        } else {
            const IpV6Entry& a = e->IpV6Address[i - v4];
            _Address(&p->Address, 2, 0, a.addressHigh, a.addressLow);
            p->Address.IpV6ScopeId = a.prefixLength;
        }
        p->IndexAgain = i;
    }
    return SRB_STATUS_SUCCESS;
}

UCHAR _NameAndSecret(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(sizeof(ISCSI_INITIATOR_NAME_SECRET), avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    auto* r = reinterpret_cast<ISCSI_INITIATOR_NAME_SECRET*>(buffer);
    RtlZeroMemory(r, sizeof(*r));
    const char* name = e->n_name != NULL ? e->n_name : "";
    // Stops at 223 characters; the zeroing above provides the terminator. Without a node name the
    // field stays empty.
    for (ULONG i = 0; i < 223 && name[i] != '\0'; i++) r->NodeName[i] = name[i];
    // The secret is never answered: length 0 and no bytes.
    r->SecretLength = 0;
    return SRB_STATUS_SUCCESS;
}

UCHAR _TcpIpConfig(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(sizeof(ISCSI_TCPIP_CONFIG), avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    auto* c = reinterpret_cast<ISCSI_TCPIP_CONFIG*>(buffer);
    RtlZeroMemory(c, sizeof(*c));
    // Only one address is reported: the first IPv6 one if there is any, else the first IPv4 one.
    // With neither, the zeroed block is still a success.
    if (e->NumV6Address != 0) {
        const IpV6Entry& a = e->IpV6Address[0];
        _Address(&c->Address, 2, 0, a.addressHigh, a.addressLow);
        _Address(&c->Gateway, 2, 0, a.addressHigh, a.addressLow);
    } else if (e->NumV4Address != 0) {
        const IpV4Entry& a = e->IpV4Address[0];
        _Address(&c->Address, 1, a.address, 0, 0);
        _Address(&c->NetMask, 1, a.netmask, 0, 0);
        // An IPv4 gateway that is not set is reported as 1, never as 0.
        _Address(&c->Gateway, 1, a.gateway != 0 ? a.gateway : 1, 0, 0);
    }
    return SRB_STATUS_SUCCESS;
}

// Serves blocks prepared on the caller's stack; when the buffer is too small, nothing is copied.
UCHAR _Fixed(const void* data, ULONG length, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(length, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    RtlCopyMemory(buffer, data, length);
    return SRB_STATUS_SUCCESS;
}

// Everything but the record: the queued login's entry of the session information.
void _QueuedLoginInfo(iSCSIHBAExtension* e, ISCSI_SESSION_INFO* info, plogin* p)
{
    // The record's address is the same kind of identifier _SessionInfoOf gives an established
    // session. Fields not set here stay zero from the caller's clearing, the connection count
    // among them.
    info->UniqueSessionId = reinterpret_cast<ULONG64>(p);
    _CountedName(&info->InitiatorName, e->n_name != NULL ? e->n_name : "");
    _CountedName(&info->TargetName, p->TargetName);
}

void _ConnectionAddress(ISCSI_WMI_ADDRESS* a, iscsi_connection* c, bool local, ULONG scopeId)
{
    a->TextAddressLength = 512;
    // The scope id matters to IPv6 only; an IPv4 address returns before it is stored.
    if (c->address_family == ISCSI_ADDRESS_IPV4) {
        a->Type = 1;
        a->IpV4Address = local ? c->local_ipv4 : c->target_ipv4;
        return;
    }
    // Kept as the wire has them: the network-order bytes of both halves.
    a->Type = 2;
    RtlCopyMemory(a->IpV6Address, local ? c->local_ipv6 : c->target_ipv6, 16);
    a->IpV6ScopeId = scopeId;
}

void _SessionInfoOf(iSCSIHBAExtension* e, ISCSI_SESSION_INFO* info, iscsi_session* s)
{
    iscsi_connection* c = s->leading_connection;
    // Either the connection or its login record may be absent. Without a record the session id,
    // the authentication type and the scope id are reported as 0.
    auto* login = c != NULL ? static_cast<plogin*>(c->osock.login) : NULL;
    info->UniqueSessionId = reinterpret_cast<ULONG64>(login);
    _CountedName(&info->InitiatorName, e->n_name != NULL ? e->n_name : "");
    _TargetNameOf(&info->TargetName, s);
    info->TSID = s->tsih;
    // Type and qualifier A share the first byte; B and D go most significant byte first.
    info->ISID[0] = static_cast<UCHAR>(s->isid.type | s->isid.a);
    // A 16-bit part is split by shifting: 0x0137 becomes the bytes 01 37 whatever the processor's
    // byte order.
    info->ISID[1] = static_cast<UCHAR>(s->isid.b >> 8);
    info->ISID[2] = static_cast<UCHAR>(s->isid.b);
    info->ISID[3] = s->isid.c;
    info->ISID[4] = static_cast<UCHAR>(s->isid.d >> 8);
    info->ISID[5] = static_cast<UCHAR>(s->isid.d);
    info->InitialR2t = (s->options & ISCSI_SESSION_OPT_INITIAL_R2T) != 0;
    info->ImmediateData = (s->options & ISCSI_SESSION_OPT_IMMEDIATE_DATA) != 0;
    info->Type = static_cast<UCHAR>(s->type);
    info->DataSequenceInOrder = (s->options & ISCSI_SESSION_OPT_DATA_SEQUENCE_IN_ORDER) != 0;
    info->DataPduInOrder = (s->options & ISCSI_SESSION_OPT_DATA_PDU_IN_ORDER) != 0;
    info->ErrorRecoveryLevel = 0;
    info->MaxOutstandingR2t = s->max_outstanding_r2t;
    info->FirstBurstLength = s->first_burst_length;
    info->MaxBurstLength = s->max_burst_length;
    info->MaximumConnections = s->max_connections;
    // The caller zeroed the entry, so leaving here reports a session with a connection count of 0.
    if (c == NULL) return;
    // The record has room for one connection: the leading one, which every session of
    // this driver has alone.
    info->ConnectionCount = 1;
    ISCSI_CONNECTION_INFO* ci = &info->Connection;
    ci->UniqueConnectionId = reinterpret_cast<ULONG64>(c);
    ci->CID = c->cid;
    ci->State = 1;
    ci->Protocol = 6;
    ci->HeaderDigest = c->header_digest_length != 0;
    ci->DataDigest = c->data_digest_length != 0;
    ci->MaxRecvDataSegmentLength = c->send_limit;
    ci->AuthType = login != NULL ? login->AuthType : 0;
    const ULONG scope = login != NULL ? login->TargetIpv6ScopeId : 0;
    _ConnectionAddress(&ci->LocalAddress, c, true, scope);
    ci->LocalPort = c->source_port;
    _ConnectionAddress(&ci->RemoteAddress, c, false, scope);
    // The target's port is kept in network order: 3260 (0x0CBC) reads as 0xBC0C on a little-endian
    // processor, and the swap restores it. The local port above is reported as stored.
    ci->RemotePort = RtlUshortByteSwap(c->target_port);
    // Fixed figures, not measurements of this connection.
    ci->EstimatedThroughput = 1000000000;
    ci->MaxDatagramSize = 1514;
}

// Session information (6): sessions with a target id, then the logins waiting in the
// process, recovery and pending queues.
UCHAR _SessionInfo(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    const ULONG header = sizeof(ISCSI_SESSION_INFO_HEADER);
    if (node == NULL) {
        if (_Need(header, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
        RtlZeroMemory(buffer, header);
        return SRB_STATUS_SUCCESS;
    }
    LoginQueue* queues[] = {&e->loginProcessq, &e->recovery_loginq, &e->loginPendingq};
    // Keeps the sessions in place through the count and the walk. The queue locks are nested
    // inside it below, so code holding a queue lock must not go on to take the node lock.
    os_lock(__func__, node->lock);
    ULONG room = _SessionsWithTargetId(e);
    // The counts are read without the queues' own locks, so this is an estimate of the room
    // needed. The loops below therefore also stop at room, in case a queue has grown since.
    for (LoginQueue* q : queues) room += static_cast<ULONG>(ReadAcquire(&q->count));
    if (_Need(header + room * sizeof(ISCSI_SESSION_INFO), avail, size) != SRB_STATUS_SUCCESS) {
        os_unlock(__func__, node->lock);
        return SRB_STATUS_DATA_OVERRUN;
    }
    RtlZeroMemory(buffer, *size);
    auto* entries = reinterpret_cast<ISCSI_SESSION_INFO*>(buffer + header);
    ULONG n = 0;
    for (ULONG id = 0; id < ISER_MAX_TARGETS && n < room; id++) {
        iscsi_session* s = SessionOfTarget(e, id);
        if (s != NULL) _SessionInfoOf(e, &entries[n++], s);
    }
    for (LoginQueue* q : queues) {
        // Each queue is locked only while it is walked, which keeps its next links valid.
        os_lock(__func__, q->lock);
        for (plogin* p = q->head; p != NULL && n < room; p = p->next) _QueuedLoginInfo(e, &entries[n++], p);
        os_unlock(__func__, q->lock);
    }
    os_unlock(__func__, node->lock);
    // Written last, since only now is the real number known. With room for 5 and 4 entries found,
    // the header says 4 and the size shrinks to match.
    _ListHeader(buffer, e, n);
    *size = header + n * sizeof(ISCSI_SESSION_INFO);
    return SRB_STATUS_SUCCESS;
}

// The LUNs Storport knows for a target id.
ULONG _KnownLuns(iSCSIHBAExtension* e, ULONG targetId)
{
    ULONG n = 0;
    // Asks about each possible LUN on bus 0; a non-null logical unit extension means that Storport
    // knows the unit. The cost is ISER_MAX_LUNS calls per target.
    for (ULONG lun = 0; lun < ISER_MAX_LUNS; lun++)
        if (StorPortGetLogicalUnit(e, 0, static_cast<UCHAR>(targetId), static_cast<UCHAR>(lun)) != NULL) n++;
    return n;
}

// Target mappings (11): per target with a session and known LUNs, its record and one
// entry per LUN.
UCHAR _TargetMappings(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    // Carries the first pass's counts to the second. A 0 means that the target is skipped, be it
    // for lack of a session or of LUNs; without a node the whole array stays 0 and only the header
    // is written.
    ULONG luns[ISER_MAX_TARGETS] = {};
    ULONG targets = 0;
    ULONG total = 0;
    if (node != NULL) os_lock(__func__, node->lock);
    for (ULONG id = 0; node != NULL && id < ISER_MAX_TARGETS; id++) {
        if (SessionOfTarget(e, id) == NULL) continue;
        luns[id] = _KnownLuns(e, id);
        if (luns[id] == 0) continue;
        targets++;
        total += luns[id];
    }
    // Targets with 3 LUNs and 1 LUN need the header, 2 target records and 4 LUN entries. Each
    // target's LUN entries directly follow its record, so records do not lie at a fixed stride.
    const ULONG needed = sizeof(ISCSI_TARGET_MAPPINGS_HEADER) + targets * sizeof(ISCSI_TARGET_MAPPING) +
                         total * sizeof(ISCSI_LUN_MAPPING);
    UCHAR status = _Need(needed, avail, size);
    if (status == SRB_STATUS_SUCCESS) {
        RtlZeroMemory(buffer, needed);
        _ListHeader(buffer, e, targets);
        ULONG at = sizeof(ISCSI_TARGET_MAPPINGS_HEADER);
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
            if (luns[id] == 0) continue;
            // No null check is needed: a non-zero count was stored only for an id with a session,
            // and the node lock has been held since.
            iscsi_session* s = SessionOfTarget(e, id);
            auto* t = reinterpret_cast<ISCSI_TARGET_MAPPING*>(buffer + at);
            iscsi_connection* c = s->leading_connection;
            t->OSBus = 0;
            t->OSTarget = id;
            t->UniqueSessionId = reinterpret_cast<ULONG64>(c != NULL ? c->osock.login : NULL);
            _TargetNameOf(&t->TargetName, s);
            t->Flags = QviserLunsOf(s)->persistent != 0 ? 1 : 0;
            t->LUNCount = luns[id];
            at += sizeof(*t);
            // Only as many as were counted: a LUN that appeared meanwhile waits for the
            // next query.
            for (ULONG lun = 0, written = 0; lun < ISER_MAX_LUNS && written < luns[id]; lun++) {
                if (StorPortGetLogicalUnit(e, 0, static_cast<UCHAR>(id), static_cast<UCHAR>(lun)) == NULL) continue;
                auto* m = reinterpret_cast<ISCSI_LUN_MAPPING*>(buffer + at);
                m->OSTarget = id;
                m->OSLUN = lun;
                // The numbering is the same on both sides: the LUN Windows sees is the target's
                // LUN.
                m->TargetLUN = lun;
                at += sizeof(*m);
                written++;
            }
        }
    }
    if (node != NULL) os_unlock(__func__, node->lock);
    return status;
}

// Redirected portals (16): per session with a target id, its leading connection's portal.
UCHAR _RedirectPortals(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    if (node != NULL) os_lock(__func__, node->lock);
    // Before the node exists the count is 0, and the answer is a header without entries.
    const ULONG count = node != NULL ? _SessionsWithTargetId(e) : 0;
    const ULONG needed = sizeof(ISCSI_REDIRECT_PORTAL_HEADER) + count * sizeof(ISCSI_REDIRECT_PORTAL);
    UCHAR status = _Need(needed, avail, size);
    if (status == SRB_STATUS_SUCCESS) {
        RtlZeroMemory(buffer, needed);
        _ListHeader(buffer, e, count);
        auto* r = reinterpret_cast<ISCSI_REDIRECT_PORTAL*>(buffer + sizeof(ISCSI_REDIRECT_PORTAL_HEADER));
        // Testing the count in the condition also keeps SessionOfTarget from being asked when
        // there is no node.
        for (ULONG id = 0; id < ISER_MAX_TARGETS && count != 0; id++) {
            iscsi_session* s = SessionOfTarget(e, id);
            if (s == NULL) continue;
            iscsi_connection* c = s->leading_connection;
            auto* login = c != NULL ? static_cast<plogin*>(c->osock.login) : NULL;
            r->UniqueSessionId = reinterpret_cast<ULONG64>(login);
            // A non-zero preRedirectIP in the login record is what marks the session as
            // redirected; without a record it counts as not redirected.
            r->Redirected = login != NULL && login->preRedirectIP != 0;
            if (c != NULL) {
                r->ConnectionCount = 1;
                r->UniqueConnectionId = reinterpret_cast<ULONG64>(c);
                r->Address.Type = 1;
                r->Address.IpV4Address = c->target_ipv4;
                r->Address.TextAddressLength = 512;
                r->Port = RtlUshortByteSwap(c->target_port);
            }
            // Moves on only after a session was written, so the entries stay packed and match the
            // count in the header.
            r++;
        }
    }
    if (node != NULL) os_unlock(__func__, node->lock);
    return status;
}

UCHAR _LoadBalance(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL) return _Need(16, avail, size);
    os_lock(__func__, node->lock);
    const ULONG count = _SessionsWithTargetId(e);
    // A 16-byte head, whose first four bytes hold the count, and 48 bytes per session: two
    // sessions need 112.
    UCHAR status = _Need(16 + 48 * count, avail, size);
    if (status == SRB_STATUS_SUCCESS) {
        RtlZeroMemory(buffer, *size);
        ULONG at = 16;
        RtlCopyMemory(buffer, &count, sizeof(count));
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
            iscsi_session* s = SessionOfTarget(e, id);
            if (s == NULL) continue;
            iscsi_connection* leading = s->leading_connection;
            const ULONG64 login = reinterpret_cast<ULONG64>(leading != NULL ? leading->osock.login : NULL);
            const ULONG64 connection = reinterpret_cast<ULONG64>(leading);
            const ULONG words[] = {5, 1};
            // Weight 1, type 1, the extension's word at offset 8, and the path by the
            // portal's address family (1 IPv4, 2 IPv6).
            ULONG word8 = 0;
            RtlCopyMemory(&word8, reinterpret_cast<const UCHAR*>(e) + 8, sizeof(word8));
            const auto* record = leading != NULL ? static_cast<const plogin*>(leading->osock.login) : NULL;
            // Anything but a record with IpType 2 counts as IPv4, a missing record included.
            const ULONG path = record != NULL && record->IpType == 2 ? 2 : 1;
            const ULONG tail[] = {1, 1, word8, path};
            // Offsets within the 48 bytes: login address at 0, two words at 8, connection address
            // at 16, four words from 24 to 39. The last 8 bytes stay zero.
            RtlCopyMemory(buffer + at, &login, 8);
            RtlCopyMemory(buffer + at + 8, words, sizeof(words));
            RtlCopyMemory(buffer + at + 16, &connection, 8);
            RtlCopyMemory(buffer + at + 24, tail, sizeof(tail));
            at += 48;
        }
    }
    os_unlock(__func__, node->lock);
    return status;
}

}  // namespace

// The area is storage inside the node, not an allocation of its own, so the pointer is good only
// as long as the node. The assertion at the top of the file ensures that the structure fits.
IserNodeArea* IserNodeAreaOf(iSCSIHBAExtension* extension)
{
    iscsi_node* node = extension->defaultInitiator;
    return node != NULL ? static_cast<IserNodeArea*>(node->driver_area) : NULL;
}

UCHAR IserBuildWmiDataBlock(iSCSIHBAExtension* e, ULONG guidIndex, PUCHAR buffer, ULONG avail, PULONG size)
{
    *size = 0;
    // The cases are positions in the adapter GUID table and have to move with it.
    switch (guidIndex) {
    case 0:
    case 13:
    case 20:
    case 22:
    case 26:
        // Classes with methods only: four bytes, the buffer as it is.
        return _Need(4, avail, size);
    case 1:
        return _HbaInformation(e, buffer, avail, size);
    case 2: {
        ISCSI_INSTANCE_STATISTICS st{};
        st.UniqueAdapterId = reinterpret_cast<ULONG64>(e);
        // The counters are copied one by one without a lock, so the block is a snapshot whose
        // values may be slightly apart in time.
        st.SessionConnectionTimeoutErrorCount = static_cast<ULONG>(e->SessionConnectionTimeoutErrorCount);
        return _Fixed(&st, sizeof(st), buffer, avail, size);
    }
    case 4:
        return _Statistics(e, false, buffer, avail, size);
    case 5:
        return _Statistics(e, true, buffer, avail, size);
    case 6:
        return _SessionInfo(e, buffer, avail, size);
    case 7: {
        ISCSI_LOGIN_STATISTICS st{};
        st.UniqueAdapterId = reinterpret_cast<ULONG64>(e);
        st.LoginAcceptRsps = static_cast<ULONG>(e->LoginAcceptRsps);
        st.LoginOtherFailRsps = static_cast<ULONG>(e->LoginOtherFailRsps);
        st.LoginRedirectRsps = static_cast<ULONG>(e->LoginRedirectRsps);
        st.LoginAuthFailRsps = static_cast<ULONG>(e->LoginAuthFailRsps);
        st.LoginAuthenticateFails = static_cast<ULONG>(e->LoginAuthenticateFails);
        st.LogoutNormals = static_cast<ULONG>(e->LogoutNormals);
        st.LoginFailures = static_cast<ULONG>(e->LoginFailures);
        return _Fixed(&st, sizeof(st), buffer, avail, size);
    }
    case 10:
        return _Portals(e, buffer, avail, size);
    case 11:
        return _TargetMappings(e, buffer, avail, size);
    case 12: {
        // The same function has two results: with no buffer it returns the number of records, with
        // one, the bytes written.
        const ULONG entries = GetTargetLoginInfo(e, NULL, 0);
        if (entries == 0) {
            const ULONG none[2] = {0, 0};
            return _Fixed(none, sizeof(none), buffer, avail, size);
        }
        // Each record starts 8-aligned: padding between records, none after the last.
        const ULONG needed = 8 + (entries - 1) * ((ISER_PERSISTENT_LOGIN_RECORD + 7) & ~7u) + ISER_PERSISTENT_LOGIN_RECORD;
        // Were a record 12 bytes long, three would need 8 + 2 * 16 + 12 = 52: the first two are
        // rounded up to 16, the last is not.
        if (_Need(needed, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
        RtlZeroMemory(buffer, needed);
        *size = GetTargetLoginInfo(e, buffer, needed);
        return SRB_STATUS_SUCCESS;
    }
    case 14:
        return _LoadBalance(e, buffer, avail, size);
    case 16:
        return _RedirectPortals(e, buffer, avail, size);
    case 18:
        return _NameAndSecret(e, buffer, avail, size);
    case 19:
        if (avail > 517) {
            buffer[0] = buffer[1] = buffer[2] = 1;
            *size = 4;
            return SRB_STATUS_SUCCESS;
        }
        return _Need(4, avail, size);
    case 21: {
        // Built as raw bytes because the 64-bit value lies at offset 4; a plain structure would
        // align it to 8 and grow the block to 16 bytes.
        UCHAR block[12] = {};
        const ULONG64 one = 1;
        RtlCopyMemory(block + 4, &one, sizeof(one));
        return _Fixed(block, sizeof(block), buffer, avail, size);
    }
    case 23:
        return _TcpIpConfig(e, buffer, avail, size);
    case 24: {
        ISCSI_NIC_CONFIG nic{};
        // Speeds, link state and frame size are constants; only the MAC address below comes from
        // the adapter.
        nic.LinkSpeed = 10240;
        nic.MaxLinkSpeed = 10240;
        nic.LinkState = 1;
        nic.MaxFrameSize = 9000;
        RtlCopyMemory(nic.MacAddress, e->PermanentMACAddress, 6);
        return _Fixed(&nic, sizeof(nic), buffer, avail, size);
    }
    case 25: {
        const ULONG values[4] = {4096, 8192, 100, 200};
        return _Fixed(values, sizeof(values), buffer, avail, size);
    }
    default:
        // Reached by the event-only indexes 3, 8 and 9 and by others without a block, such as 15
        // and 17; *size is still the 0 set on entry.
        return SRB_STATUS_ERROR;
    }
}

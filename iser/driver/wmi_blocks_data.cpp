// The data blocks of the adapter's iSCSI WMI context. Every builder checks the caller's
// buffer first and answers DATA_OVERRUN with the size it needs; nothing secret is
// answered (the initiator's CHAP secret is reported with length 0).
#include <iscsi_wmi.h>
#include <ntstrsafe.h>

#include "driver/registry.h"
#include "driver/wmi_blocks.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

static_assert(sizeof(IserNodeArea) <= ISCSI_INITIATOR_NODE_DRIVER_AREA);

namespace {

constexpr ULONG kCountedStringBytes = 510;
// The identity block of bus command 51: the chip version word (bits 4-7 the
// generation, bits 0-3 the revision) and the serial number text.
constexpr ULONG kIdentityChipVersion = 0x194;
constexpr ULONG kIdentitySerial = 4;
constexpr ULONG kIdentitySerialLength = 17;

void _Counted(ISCSI_WMI_STRING256* s, const char* text, ULONG limit = 254)
{
    s->Length = kCountedStringBytes;
    ULONG i = 0;
    for (; i < limit && text[i] != '\0'; i++) s->Buffer[i] = static_cast<UCHAR>(text[i]);
    s->Buffer[i] = 0;
}

ULONG _Generation(iSCSIHBAExtension* e)
{
    ULONG word = 0;
    RtlCopyMemory(&word, e->bus.adapterInfo + kIdentityChipVersion, sizeof(word));
    return word;
}

ULONG _SessionsWithTargetId(iSCSIHBAExtension* e)
{
    ULONG n = 0;
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (e->sessions[id] != NULL) n++;
    return n;
}

UCHAR _Need(ULONG needed, ULONG avail, PULONG size)
{
    *size = needed;
    return avail < needed ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
}

UCHAR _HbaInformation(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(sizeof(ISCSI_HBA_INFORMATION), avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    auto* info = reinterpret_cast<ISCSI_HBA_INFORMATION*>(buffer);
    RtlZeroMemory(buffer + 14, sizeof(*info) - 14);
    info->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
    info->IntegratedTCPIP = 0;
    info->RequiresBinaryIpAddresses = 1;
    info->VersionWord = 1;
    info->NumberOfPorts = e->NumV4Address + e->NumV6Address;
    info->MaxCDBLength = 16;
    info->BiDiScsiCommands = 0;
    auto* text = static_cast<char*>(QviserAllocatePool(1024, ISER_TAG_LOCL));
    if (text == NULL) return SRB_STATUS_SUCCESS;  // the block stays zeroed
    const ULONG version = _Generation(e);
    const ULONG generation = (version >> 4) & 0xF;
    const char* chip = generation == 4 ? "G7" : generation == 5 ? "G8" : "G9";
    _Counted(&info->VendorID, "Quorvix Ruzezidezorero");
    RtlStringCbPrintfA(text, 1024, "%s iSCSI HBA adapter", chip);
    _Counted(&info->VendorModel, text);
    RtlStringCbPrintfA(text, 1024, "A%x", (version & 0xF) + 1);
    _Counted(&info->VendorVersion, text);
    // TODO(bus attachment): the firmware version of the adapter information record; the
    // identity block this driver reads does not carry it.
    _Counted(&info->FirmwareVersion, "");
    RtlStringCbPrintfA(text, 1024, "%x", generation);
    _Counted(&info->AsicVersion, text);
    // TODO(bus attachment): bus command 82's option ROM version.
    _Counted(&info->OptionRomVersion, "No OptionRom Present");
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
    // TODO(iSER transport): bytes sent are not counted by the session yet.
    *sent = 0;
    *received = static_cast<ULONG64>(s->bytes_received);
    *pdusSent = static_cast<ULONG64>(s->pdus_sent);
    *pdusReceived = static_cast<ULONG64>(s->pdus_received);
}

void _CountedName(ISCSI_WMI_NAME* name, const char* text)
{
    ULONG i = 0;
    for (; i < 222 && text[i] != '\0'; i++) name->Buffer[i] = static_cast<UCHAR>(text[i]);
    name->Buffer[i] = 0;
    name->Length = static_cast<USHORT>(i * sizeof(WCHAR));
}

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
    if (node == NULL) {
        *size = 0;
        return SRB_STATUS_SUCCESS;
    }
    const ULONG entry = sessions ? sizeof(ISCSI_SESSION_STATISTICS) : sizeof(ISCSI_CONNECTION_STATISTICS);
    os_lock(__func__, node->lock);
    const ULONG needed = entry * _SessionsWithTargetId(e);
    if (_Need(needed, avail, size) == SRB_STATUS_SUCCESS) {
        if (needed != 0) RtlZeroMemory(buffer, needed);
        ULONG at = 0;
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
            iscsi_session* s = e->sessions[id];
            if (s == NULL) continue;
            if (sessions) {
                auto* st = reinterpret_cast<ISCSI_SESSION_STATISTICS*>(buffer + at);
                _CountedName(&st->TargetName, s->target_name);
                st->SessionIdentity = _Identity(s);
                st->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
                _TrafficOf(s, &st->BytesSent, &st->BytesReceived, &st->PDUsSent, &st->PDUsReceived);
            } else {
                auto* st = reinterpret_cast<ISCSI_CONNECTION_STATISTICS*>(buffer + at);
                _CountedName(&st->TargetName, s->target_name);
                st->CID = s->connections.head != NULL ? s->connections.head->cid : 0;
                st->SessionIdentity = _Identity(s);
                st->UniqueAdapterId = reinterpret_cast<ULONG64>(e);
                _TrafficOf(s, &st->BytesSent, &st->BytesReceived, &st->PDUsSent, &st->PDUsReceived);
            }
            at += entry;
        }
    }
    os_unlock(__func__, node->lock);
    return *size > avail ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
}

void _Address(ISCSI_WMI_ADDRESS* a, ULONG type, ULONG v4, ULONG64 high, ULONG64 low)
{
    a->Type = type;
    if (type == 1) {
        a->IpV4Address = v4;
    } else {
        for (int i = 0; i < 8; i++) {
            a->IpV6Address[i] = static_cast<UCHAR>(high >> (56 - 8 * i));
            a->IpV6Address[8 + i] = static_cast<UCHAR>(low >> (56 - 8 * i));
        }
    }
    a->TextAddressLength = 512;
}

UCHAR _Portals(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    const ULONG v4 = e->NumV4Address < ISER_MAX_V4_ADDRESSES ? e->NumV4Address : ISER_MAX_V4_ADDRESSES;
    const ULONG v6 = e->NumV6Address < ISER_MAX_V6_ADDRESSES ? e->NumV6Address : ISER_MAX_V6_ADDRESSES;
    const ULONG count = v4 + v6;
    if (_Need(sizeof(ULONG) + count * sizeof(ISCSI_PORTAL_INFO), avail, size) != SRB_STATUS_SUCCESS)
        return SRB_STATUS_DATA_OVERRUN;
    RtlZeroMemory(buffer, *size);
    RtlCopyMemory(buffer, &count, sizeof(count));
    for (ULONG i = 0; i < count; i++) {
        auto* p = reinterpret_cast<ISCSI_PORTAL_INFO*>(buffer + sizeof(ULONG) + i * sizeof(ISCSI_PORTAL_INFO));
        p->Index = i;
        p->PortalType = 0;
        p->Protocol = 6;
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
    if (e->NumV6Address != 0) {
        const IpV6Entry& a = e->IpV6Address[0];
        _Address(&c->Address, 2, 0, a.addressHigh, a.addressLow);
        _Address(&c->Gateway, 2, 0, a.addressHigh, a.addressLow);
    } else if (e->NumV4Address != 0) {
        const IpV4Entry& a = e->IpV4Address[0];
        _Address(&c->Address, 1, a.address, 0, 0);
        _Address(&c->NetMask, 1, a.netmask, 0, 0);
        _Address(&c->Gateway, 1, a.gateway != 0 ? a.gateway : 1, 0, 0);
    }
    return SRB_STATUS_SUCCESS;
}

UCHAR _Fixed(const void* data, ULONG length, PUCHAR buffer, ULONG avail, PULONG size)
{
    if (_Need(length, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    RtlCopyMemory(buffer, data, length);
    return SRB_STATUS_SUCCESS;
}

// A block whose entries come from the sessions and queued logins (6, 11, 16): the
// header alone while there are none.
UCHAR _HeaderWhileIdle(iSCSIHBAExtension* e, ULONG header, PUCHAR buffer, ULONG avail, PULONG size)
{
    // TODO(iSCSI WMI data blocks): the per-session entries of the session information,
    // target mapping and redirected portal blocks; until then they are refused while a
    // session or queued login exists instead of being answered without them.
    if (_SessionsWithTargetId(e) != 0 || e->loginq.count != 0 || e->loginPendingq.count != 0 ||
        e->loginProcessq.count != 0 || e->recovery_loginq.count != 0) {
        *size = 0;
        return SRB_STATUS_ERROR;
    }
    if (_Need(header, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
    RtlZeroMemory(buffer, header);
    const ULONG64 adapter = reinterpret_cast<ULONG64>(e);
    if (header >= sizeof(adapter)) RtlCopyMemory(buffer, &adapter, sizeof(adapter));
    return SRB_STATUS_SUCCESS;
}

UCHAR _LoadBalance(iSCSIHBAExtension* e, PUCHAR buffer, ULONG avail, PULONG size)
{
    iscsi_node* node = e->defaultInitiator;
    if (node == NULL) return _Need(16, avail, size);
    os_lock(__func__, node->lock);
    const ULONG count = _SessionsWithTargetId(e);
    UCHAR status = _Need(16 + 48 * count, avail, size);
    if (status == SRB_STATUS_SUCCESS) {
        RtlZeroMemory(buffer, *size);
        ULONG at = 16;
        RtlCopyMemory(buffer, &count, sizeof(count));
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
            iscsi_session* s = e->sessions[id];
            if (s == NULL) continue;
            iscsi_connection* leading = s->leading_connection;
            const ULONG64 login = reinterpret_cast<ULONG64>(leading != NULL ? leading->osock.login : NULL);
            const ULONG64 connection = reinterpret_cast<ULONG64>(leading);
            const ULONG words[] = {5, 1};
            // Weight 1, type 1, the adapter's flags word, one path.
            const ULONG tail[] = {1, 1, e->AdapterFlags, 1};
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

IserNodeArea* IserNodeAreaOf(iSCSIHBAExtension* extension)
{
    iscsi_node* node = extension->defaultInitiator;
    return node != NULL ? static_cast<IserNodeArea*>(node->driver_area) : NULL;
}

UCHAR IserBuildWmiDataBlock(iSCSIHBAExtension* e, ULONG guidIndex, PUCHAR buffer, ULONG avail, PULONG size)
{
    *size = 0;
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
        st.SessionConnectionTimeoutErrorCount = static_cast<ULONG>(e->SessionConnectionTimeoutErrorCount);
        return _Fixed(&st, sizeof(st), buffer, avail, size);
    }
    case 4:
        return _Statistics(e, false, buffer, avail, size);
    case 5:
        return _Statistics(e, true, buffer, avail, size);
    case 6:
        return _HeaderWhileIdle(e, 16, buffer, avail, size);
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
        return _HeaderWhileIdle(e, 16, buffer, avail, size);
    case 12: {
        const ULONG entries = GetTargetLoginInfo(e, NULL, 0);
        if (entries == 0) {
            const ULONG none[2] = {0, 0};
            return _Fixed(none, sizeof(none), buffer, avail, size);
        }
        // Each record starts 8-aligned: room for the padding too.
        const ULONG needed = 8 + entries * ((ISER_PERSISTENT_LOGIN_RECORD + 7) & ~7u);
        if (_Need(needed, avail, size) != SRB_STATUS_SUCCESS) return SRB_STATUS_DATA_OVERRUN;
        RtlZeroMemory(buffer, needed);
        *size = GetTargetLoginInfo(e, buffer, needed);
        return SRB_STATUS_SUCCESS;
    }
    case 14:
        return _LoadBalance(e, buffer, avail, size);
    case 16:
        return _HeaderWhileIdle(e, 16, buffer, avail, size);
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
        UCHAR block[12] = {};
        const ULONG64 one = 1;
        RtlCopyMemory(block + 4, &one, sizeof(one));
        return _Fixed(block, sizeof(block), buffer, avail, size);
    }
    case 23:
        return _TcpIpConfig(e, buffer, avail, size);
    case 24: {
        ISCSI_NIC_CONFIG nic{};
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
        return SRB_STATUS_ERROR;
    }
}

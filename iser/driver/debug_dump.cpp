// The debug-detail dump: the extension's settings, addresses, state and counters, the
// SRBs on the adapter queue and the login records of the five login queues. The login
// records' password and CHAP secret are never written.
#include "driver/debug_dump.h"

#include <ip2string.h>

#include "iscsi/driver_services.h"
#include "iscsi/node.h"

namespace {

// Expands to two arguments, the width and the string for a leading "%*s", so a format used with it
// must start with that. Level 3 pads the single space to three columns; level 0 still prints one
// space.
#define DUMP_INDENT(c) (int)(c)->level, " "

// Extension values the dump shows whose events this driver does not count (offload
// paths it does not have, or states it does not keep): shown as 0, never counted.
constexpr LONG kNotKept = 0;

// One row of a table of values. Flags, bytes and signed counters are all widened to ULONG, so that
// one format can print a whole table.
struct U32Line {
    const char* label;
    ULONG value;
};

// Stops at the first row that fails and returns its status, so the rows after it are not
// attempted. The format must take the indent pair, the label and the value, in that order.
NTSTATUS _Lines(dump_cursor* c, const char* format, const U32Line* lines, ULONG count)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); i++)
        status = dump_text_append(c, format, DUMP_INDENT(c), lines[i].label, lines[i].value);
    return status;
}

// The row count comes from sizeof, so `lines` must be a real array in scope; a pointer would give
// a wrong count.
#define DUMP_LINES(c, format, lines) _Lines(c, format, lines, sizeof(lines) / sizeof(lines[0]))

NTSTATUS _Pointer(dump_cursor* c, const char* label, const void* value)
{
    return dump_text_append(c, "%*s %s: %p\n", DUMP_INDENT(c), label, value);
}

NTSTATUS _Hex(dump_cursor* c, const char* label, ULONG value)
{
    return dump_text_append(c, "%*s %s: %#x\n", DUMP_INDENT(c), label, value);
}

NTSTATUS _Hex64(dump_cursor* c, const char* label, ULONG64 value)
{
    return dump_text_append(c, "%*s %s: %#llx\n", DUMP_INDENT(c), label, value);
}

// The value must be a terminated string and not NULL. _Extension passes an empty string in place
// of a missing node name for this reason.
NTSTATUS _Text(dump_cursor* c, const char* label, const char* value)
{
    return dump_text_append(c, "%*s %s: %s\n", DUMP_INDENT(c), label, value);
}

NTSTATUS _Heading(dump_cursor* c, const char* label) { return dump_text_append(c, "%*s %s: \n", DUMP_INDENT(c), label); }

void _Ipv4Text(ULONG address, char* text)
{
    RtlZeroMemory(text, 65);
    IN_ADDR a;
    a.S_un.S_addr = address;
    RtlIpv4AddressToStringA(&a, text);
}

// Takes the sixteen bytes in network order; an address kept as two 64-bit halves goes through
// _HostHalvesToBytes first. The buffer rule is the same 65 bytes as for IPv4.
void _Ipv6Text(const UCHAR bytes[16], char* text)
{
    RtlZeroMemory(text, 65);
    IN6_ADDR a;
    RtlCopyMemory(a.u.Byte, bytes, 16);
    RtlIpv6AddressToStringA(&a, text);
}

// Writes each half with its most significant byte first. For high 0xFE80000000000000 and low 1,
// the shift by 56 gives bytes[0] = 0xFE, the shift by 48 gives bytes[1] = 0x80, and the last shift
// by 0 gives bytes[15] = 1, which prints as fe80::1.
void _HostHalvesToBytes(ULONG64 high, ULONG64 low, UCHAR bytes[16])
{
    for (int i = 0; i < 8; i++) {
        bytes[i] = static_cast<UCHAR>(high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<UCHAR>(low >> (56 - 8 * i));
    }
}

// Prints the IPv4 table and then the IPv6 one, each as a count, a heading and one line per used
// slot. The level is raised and lowered whatever the status, so a failure does not leave the
// indentation shifted for the caller.
NTSTATUS _Addresses(iSCSIHBAExtension* e, dump_cursor* c)
{
    NTSTATUS status = dump_text_append(c, "%*s %s: %u\n", DUMP_INDENT(c), "NumV4Address", e->NumV4Address);
    if (NT_SUCCESS(status)) status = _Heading(c, "IpV4Address");
    c->level++;
    // The count is printed as it stands, but the loop is held to the array's size, so a count that
    // is too large cannot lead to reading past the table.
    const ULONG v4 = e->NumV4Address < ISER_MAX_V4_ADDRESSES ? e->NumV4Address : ISER_MAX_V4_ADDRESSES;
    for (ULONG i = 0; i < v4 && NT_SUCCESS(status); i++) {
        const IpV4Entry& entry = e->IpV4Address[i];
        // A zero address marks an unused slot. The index printed is the slot number, so the
        // numbers shown can have gaps.
        if (entry.address == 0) continue;
        char address[65];
        char gateway[65];
        _Ipv4Text(entry.address, address);
        _Ipv4Text(entry.gateway, gateway);
        status = dump_text_append(c, "%*s index:%u  IPAddress:%s NetMask:%#x Gateway:%s\n", DUMP_INDENT(c), i,
                                  address, entry.netmask, gateway);
    }
    c->level--;
    if (NT_SUCCESS(status))
        status = dump_text_append(c, "%*s %s: %u\n", DUMP_INDENT(c), "NumV6Address", e->NumV6Address);
    if (NT_SUCCESS(status)) status = _Heading(c, "IpV6Address");
    c->level++;
    const ULONG v6 = e->NumV6Address < ISER_MAX_V6_ADDRESSES ? e->NumV6Address : ISER_MAX_V6_ADDRESSES;
    for (ULONG i = 0; i < v6 && NT_SUCCESS(status); i++) {
        const IpV6Entry& entry = e->IpV6Address[i];
        // Both halves must be zero for the slot to be skipped; ::1, with only the low half set, is
        // still shown.
        if (entry.addressHigh == 0 && entry.addressLow == 0) continue;
        UCHAR bytes[16];
        // Only the address needs converting: it is kept as two host-order halves, while the
        // gateway is already an array of bytes.
        _HostHalvesToBytes(entry.addressHigh, entry.addressLow, bytes);
        char address[65];
        char gateway[65];
        _Ipv6Text(bytes, address);
        _Ipv6Text(entry.gateway, gateway);
        status = dump_text_append(c, "%*s index:%u  IPAddress:%s PrefixLen:%#x Gateway:%s\n", DUMP_INDENT(c), i,
                                  address, entry.prefixLength, gateway);
    }
    c->level--;
    return status;
}

// Writes the identity, the addresses, the link settings and then the state. Each step runs only
// while the status is good, so the first failure skips the rest and is what the caller gets.
NTSTATUS _Extension(iSCSIHBAExtension* e, dump_cursor* c)
{
    const U32Line identity[] = {
        {"AdapterFlags", e->AdapterFlags}, {"AdapterIndex", e->AdapterIndex}, {"systemIoBusNo", e->systemIoBusNo}};
    NTSTATUS status = DUMP_LINES(c, "%*s %s: %#x\n", identity);
    const UCHAR* mac = e->PermanentMACAddress;
    if (NT_SUCCESS(status))
        status = dump_text_append(c, "%*s %s: %02x:%02x:%02x:%02x:%02x:%02x\n", DUMP_INDENT(c), "PermanentMACAddress",
                                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    if (NT_SUCCESS(status)) status = _Pointer(c, "VbdHandle", e->VbdHandle);
    if (NT_SUCCESS(status)) status = _Text(c, "n_name", e->n_name != NULL ? e->n_name : "");
    if (NT_SUCCESS(status)) status = _Addresses(e, c);
    const U32Line link[] = {{"mtu", e->mtu},
                            {"mss_idx", e->mss_idx},
                            {"NumIscsiQues", e->NumIscsiQues},
                            {"vlanEnabled", e->vlanEnabled},
                            {"vlanId", e->vlanId},
                            {"activeSessions", e->activeSessions}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", link);
    if (NT_SUCCESS(status)) status = _Pointer(c, "DmaAdapter", e->DmaAdapter);
    // The values are copied while the table is built and printed afterwards. Some of them change
    // without the node lock, such as NoOfConnections, which a released connection decrements with
    // an interlocked operation, so the lines need not all belong to one moment.
    const U32Line state[] = {
        {"MapRegisters", e->MapRegisters},
        {"NoOfConnections", static_cast<ULONG>(ReadNoFence(reinterpret_cast<volatile LONG*>(&e->NoOfConnections)))},
        {"PauseState", kNotKept},
        {"hiberLogins", e->hiberLogins},
        {"restore", kNotKept},
        {"tearedDown", kNotKept},
        {"isInitialized", ReadUCharAcquire(&e->isInitialized)},
        {"isRestarting", e->isRestarting},
        {"isHibernating", e->isHibernating},
        {"maxCmdTimeoutAge", e->maxCmdTimeoutAge},
        {"registryToBeUpdated", e->registryToBeUpdated},
        {"linkDownCounter", e->linkDownCounter},
        {"linkUpCounter", e->linkUpCounter},
        {"BootEnabled", e->BootEnabled},
        {"reducedACKEnabled", e->reducedACKEnabled},
        {"TCPWindowScale", e->TCPWindowScale},
        {"TCPReceiveBuffer", e->TCPReceiveBuffer},
        {"MaxRequestHoldTime", e->MaxRequestHoldTime},
        {"iSCSIMaxRecvDataSegment", e->iSCSIMaxRecvDataSegment},
        {"watchDogCounter", e->watchDogCounter},
        {"recoveryCounter", e->recoveryCounter},
        {"stopAdapter", ReadUCharAcquire(&e->stopAdapter)},
        {"nextFindIndex", e->nextFindIndex},
        {"reset", e->reset},
        {"resetAge", e->resetAge},
        {"ConnectionsInEstablishingState", e->ConnectionsInEstablishingState},
        {"pendingWMI", static_cast<ULONG>(e->pendingWMI)},
        {"NetIfIdx", e->NetIfIdx},
        {"SessionConnectionTimeoutErrorCount", static_cast<ULONG>(e->SessionConnectionTimeoutErrorCount)},
        {"LoginAcceptRsps", static_cast<ULONG>(e->LoginAcceptRsps)},
        {"LoginOtherFailRsps", static_cast<ULONG>(e->LoginOtherFailRsps)},
        {"LoginRedirectRsps", static_cast<ULONG>(e->LoginRedirectRsps)},
        {"LoginAuthFailRsps", static_cast<ULONG>(e->LoginAuthFailRsps)},
        {"LoginAuthenticateFails", static_cast<ULONG>(e->LoginAuthenticateFails)},
        {"LogoutNormals", static_cast<ULONG>(e->LogoutNormals)},
        {"LoginFailures", static_cast<ULONG>(e->LoginFailures)},
    };
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %u\n", state);
    return status;
}

// Prints the counters in hexadecimal, one level below their heading. They are read without
// stopping the paths that count them, so related counters can be slightly out of step.
NTSTATUS _DebugInfo(iSCSIHBAExtension* e, dump_cursor* c)
{
    // Converts a signed counter for the unsigned rows, keeping its bits: -1 is shown as
    // 0xffffffff.
    auto v = [](LONG x) { return static_cast<ULONG>(x); };
    const U32Line counters[] = {
        {"sessDebugIndex", e->sessDebugIndex}, {"noCredits", kNotKept}, {"txCredits", kNotKept},
        {"iscsiHeaderCpls", kNotKept}, {"zeroTxCredits", kNotKept}, {"creditsReturned", kNotKept},
        {"wmiSPNotifications", v(e->wmiSPNotifications)}, {"wmiNoSPNotifications", v(e->wmiNoSPNotifications)},
        {"scsiFnSPNotifications", v(e->scsiFnSPNotifications)}, {"systemAddrFailures", v(e->systemAddrFailures)},
        {"wmiCommands", v(e->wmiCommands)}, {"arpAttempts", kNotKept}, {"getSGLforReadCommands", kNotKept},
        {"postSGLforReadCommands", kNotKept}, {"txOffload", kNotKept}, {"txControl", kNotKept},
        {"txControlComplete", kNotKept}, {"txOffloadComplete", kNotKept}, {"echoTx", kNotKept},
        {"echoRx", kNotKept}, {"NoOfddps", kNotKept}, {"ddpAttempts", kNotKept}, {"ddpBytes", kNotKept},
        {"ddpBytesCompleted", kNotKept}, {"ddpPageCode0", kNotKept}, {"ddpPageCode1", kNotKept},
        {"ddpPageCode2", kNotKept}, {"ddpCommands", kNotKept}, {"ddpSet", kNotKept}, {"ddpClear", kNotKept},
        {"pendingSRBs", v(e->pendingSRBs)}, {"noddpForPduGtPageSize", kNotKept}, {"padCount", v(e->padCount)},
        {"maxAge", e->maxAge}, {"busySRB", v(e->busySRB)}, {"busyClearDDP", v(e->busyClearDDP)},
        {"ignoredR2Ts", v(e->ignoredR2Ts)}, {"noCMDSNWindow", v(e->noCMDSNWindow)}, {"nullSC", v(e->nullSC)},
        {"discardedSc", v(e->discardedSc)}, {"noSCInPool", v(e->noSCInPool)}, {"noWRCInPool", kNotKept},
        {"WRLowWaterMark", kNotKept}, {"PduLowWaterMark", kNotKept}, {"aboveEstPduLimit", kNotKept},
        {"sglFailures", v(e->sglFailures)}, {"enlargePDU", kNotKept}, {"restore", kNotKept}, {"tearDown", v(e->tearDown)},
        {"resetLoginFailure", kNotKept}, {"resetLoginSuccess", kNotKept},
        {"persistentLoginFailure", v(e->persistentLoginFailure)},
        {"persistentLoginSuccess", v(e->persistentLoginSuccess)}, {"recoveryLoginFailure", v(e->recoveryLoginFailure)},
        {"recoveryLoginSuccess", v(e->recoveryLoginSuccess)}, {"unHealthy", kNotKept}, {"pduBuffer", kNotKept},
        {"persistentLoginGiveUp", kNotKept}, {"recoveryLoginGiveUp", v(e->recoveryLoginGiveUp)}, {"asyncGiveUp", v(e->asyncGiveUp)},
        {"noDev1", v(e->noDev1)}, {"noDev2", v(e->noDev2)}, {"noDev3", v(e->noDev3)}, {"rwNoDevice", v(e->rwNoDevice)},
        {"arwNoDevice", v(e->arwNoDevice)}, {"iscsiErrors", v(e->iscsiErrors)}, {"statusBusy", v(e->statusBusy)},
        {"underflow", v(e->underflow)}, {"overflow", v(e->overflow)}, {"wrPDURelease", kNotKept},
        {"abortRplIvdTgtId", kNotKept}, {"closeConn", v(e->closeConn)}, {"abortConn", v(e->abortConn)},
        {"sendAbortRpl", v(e->sendAbortRpl)}, {"defaultAbort", v(e->defaultAbort)}, {"ovwSendAbortRpl", kNotKept},
        {"closeSendAbortRpl", kNotKept}, {"logoutMinvid", v(e->logoutMinvid)}, {"logoutMproq", v(e->logoutMproq)},
        {"logoutMpendq", v(e->logoutMpendq)}, {"logoutMrecq", v(e->logoutMrecq)}, {"logoutMlive", v(e->logoutMlive)},
        {"logoutMrelconn", v(e->logoutMrelconn)}, {"logoutMtimeout", v(e->logoutMtimeout)}, {"gracefulLogOut", v(e->gracefulLogOut)},
        {"logoutMinvidsess", v(e->logoutMinvidsess)}, {"cplrxdataCount", kNotKept}, {"debugPpod", e->debugPpod},
        {"ddp", e->ddp}, {"ppodInvalid", e->ppodInvalid}, {"max1ppod", e->max1ppod}, {"rwPattern", e->rwPattern},
        {"persistentLogin", e->persistentLogin},
    };
    NTSTATUS status = _Heading(c, "debuginfo");
    c->level++;
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", counters);
    c->level--;
    return status;
}

// Prints the request's own fields. The sense buffer, the original request and the extension appear
// as addresses and are not followed, so no sense data is written.
NTSTATUS _Srb(dump_cursor* c, const SCSI_REQUEST_BLOCK* s)
{
    const U32Line head[] = {{"Length", s->Length},
                            {"Function", s->Function},
                            {"SrbStatus", s->SrbStatus},
                            {"ScsiStatus", s->ScsiStatus},
                            {"PathId", s->PathId},
                            {"TargetId", s->TargetId},
                            {"Lun", s->Lun},
                            {"QueueTag", s->QueueTag},
                            {"QueueAction", s->QueueAction},
                            {"CdbLength", s->CdbLength},
                            {"SenseInfoBufferLength", s->SenseInfoBufferLength},
                            {"SrbFlags", s->SrbFlags},
                            {"DataTransferLength", s->DataTransferLength},
                            {"TimeOutValue", s->TimeOutValue}};
    NTSTATUS status = DUMP_LINES(c, "%*s %s: %#x\n", head);
    if (NT_SUCCESS(status)) status = _Pointer(c, "SenseInfoBuffer", s->SenseInfoBuffer);
    if (NT_SUCCESS(status)) status = _Pointer(c, "OriginalRequest", s->OriginalRequest);
    if (NT_SUCCESS(status)) status = _Pointer(c, "SrbExtension", s->SrbExtension);
    // In SCSI_REQUEST_BLOCK these three names are members of one union, so the three lines show
    // the same value. Which name applies depends on who is using the request.
    const U32Line internal[] = {{"InternalStatus", s->InternalStatus},
                                {"QueueSortKey", s->QueueSortKey},
                                {"LinkTimeoutValue", s->LinkTimeoutValue}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", internal);
    ULONG64 low = 0;
    ULONG64 high = 0;
    // Packs the sixteen CDB bytes into two numbers with byte 0 lowest, so each must be read from
    // its right end. A READ(10) of 28 00 00 00 10 00 00 00 08 00, with zeros after it, prints as
    // 0x1000000028 0x8. All sixteen bytes are taken whatever CdbLength says, so those past the
    // length may mean nothing.
    for (int i = 7; i >= 0; i--) {
        low = (low << 8) | s->Cdb[i];
        high = (high << 8) | s->Cdb[8 + i];
    }
    if (NT_SUCCESS(status))
        status = dump_text_append(c, "%*s %s: %#llx %#llx\n", DUMP_INDENT(c), "Cdb", low, high);
    return status;
}

// Prints one queued request's extension and, nested below it, the SRB it belongs to. The unit,
// login and session are shown as addresses only, since nothing here holds them in place. The
// caller must hold the queue's lock.
NTSTATUS _SrbExt(dump_cursor* c, const srbExt* se)
{
    NTSTATUS status = _Pointer(c, "srbExt", se);
    c->level++;
    // The context is embedded in the extension, so this line shows where it lies and not what it
    // contains.
    if (NT_SUCCESS(status)) status = _Pointer(c, "WmiRequestContext", &se->WmiRequestContext);
    if (NT_SUCCESS(status)) status = _Hex(c, "Signature", se->Signature);
    if (NT_SUCCESS(status)) status = _Hex(c, "flag", se->flag);
    if (NT_SUCCESS(status)) status = _Pointer(c, "iSCSIHBAExtension", se->iSCSIHBAExtension);
    if (NT_SUCCESS(status)) status = _Pointer(c, "LuExt", se->LuExt);
    if (NT_SUCCESS(status)) status = _Pointer(c, "tlogin", se->tlogin);
    if (NT_SUCCESS(status)) status = _Pointer(c, "sess", se->sess);
    const U32Line ages[] = {
        {"Age", se->Age}, {"Age1", se->Age1}, {"AgeLimit", se->AgeLimit}, {"dequeued", se->dequeued}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", ages);
    if (NT_SUCCESS(status)) status = _Pointer(c, "pSrb", se->pSrb);
    c->level++;
    // The SRB is the one pointer followed here, and an extension without one simply ends after its
    // own fields.
    if (NT_SUCCESS(status) && se->pSrb != NULL) status = _Srb(c, se->pSrb);
    // Undoes both raises at once, the one for the fields and the one for the SRB. It is reached on
    // failure too, so the next entry starts at the right level.
    c->level -= 2;
    return status;
}

// Prints one login record, its fields one level below its address. The caller must hold the lock
// of the queue the record is on, because its strings are read in place. A field added to the
// record that holds a secret must stay out of this list.
NTSTATUS _Login(dump_cursor* c, const plogin* p)
{
    NTSTATUS status = _Pointer(c, "plogin", p);
    c->level++;
    if (NT_SUCCESS(status)) status = _Pointer(c, "iSCSIHBAExtension", p->adapter);
    if (NT_SUCCESS(status)) status = _Pointer(c, "wmiRequestContext", p->wmiRequestContext);
    if (NT_SUCCESS(status)) status = _Pointer(c, "scratch1", p->scratch1);
    // This field is an integer, so it is widened to pointer size before being shown in the pointer
    // format.
    if (NT_SUCCESS(status)) status = _Pointer(c, "scratch2", reinterpret_cast<void*>(static_cast<ULONG_PTR>(p->scratch2)));
    const U32Line kinds[] = {{"LoginType", p->LoginType},       {"TargetId", p->TargetId},
                             {"TargetPort", p->TargetPort},     {"HeaderDigest", p->HeaderDigest},
                             {"DataDigest", p->DataDigest},     {"AuthType", p->AuthType},
                             {"SessionType", p->SessionType},   {"IpType", p->IpType}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", kinds);
    // The IPv6 halves of a login record are printed as raw numbers, low half first, and not as
    // address text as in _Addresses. For fe80::1 this would be Lo 0x1 and Hi 0xfe80000000000000.
    if (NT_SUCCESS(status)) status = _Hex64(c, "TargetIpv6AddrLo", p->TargetIpv6AddrLo);
    if (NT_SUCCESS(status)) status = _Hex64(c, "TargetIpv6AddrHi", p->TargetIpv6AddrHi);
    if (NT_SUCCESS(status)) status = _Hex(c, "TargetIpv6ScopeId", p->TargetIpv6ScopeId);
    if (NT_SUCCESS(status)) status = _Hex64(c, "ExpNaIpv6AddrLo", p->ExpNaIpv6AddrLo);
    if (NT_SUCCESS(status)) status = _Hex64(c, "ExpNaIpv6AddrHi", p->ExpNaIpv6AddrHi);
    const U32Line v4[] = {
        {"TargetIPAddr", p->TargetIPAddr}, {"ExpArpReplyIPAddr", p->ExpArpReplyIPAddr}, {"preRedirectIP", p->preRedirectIP}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", v4);
    if (NT_SUCCESS(status)) status = _Hex64(c, "preRedirectIPhi", p->preRedirectIPhi);
    if (NT_SUCCESS(status)) status = _Hex64(c, "preRedirectIPlo", p->preRedirectIPlo);
    // These rows show where the login stands in its retries. A record that ReleaseConnection has
    // just queued for recovery has retries 0xa, and one queued as a held target also has
    // notifyFailureCount 0x5 and resume 0x1.
    const U32Line progress[] = {{"retries", p->retries},
                                {"notifyFailureCount", p->notifyFailureCount},
                                {"RefCount", p->RefCount},
                                {"state", p->state},
                                {"finalStatus", p->finalStatus},
                                {"callbackDone", p->callbackDone},
                                {"limitRetry", p->limitRetry},
                                {"skipOnce", p->skipOnce},
                                {"lastTry", p->lastTry},
                                {"resume", p->resume},
                                {"MPIO", p->MPIO},
                                {"logOff", p->logOff},
                                {"waitingForLoginArp", p->waitingForLoginArp},
                                {"specialWindowSize", p->specialWindowSize}};
    if (NT_SUCCESS(status)) status = DUMP_LINES(c, "%*s %s: %#x\n", progress);
    // The user name is shown; Password and Ckey are secrets and are left out.
    if (NT_SUCCESS(status)) status = _Text(c, "Username]", p->Username);
    if (NT_SUCCESS(status)) status = _Text(c, "TargetName", p->TargetName);
    if (NT_SUCCESS(status)) status = _Text(c, "InitiatorName", p->InitiatorName);
    if (NT_SUCCESS(status)) status = _Text(c, "InitiatorAlias", p->InitiatorAlias);
    if (NT_SUCCESS(status))
        status = _Pointer(c, "loginCallbackFn", reinterpret_cast<const void*>(p->loginCallbackFn));
    if (NT_SUCCESS(status))
        status = _Pointer(c, "logoutCallbackFn", reinterpret_cast<const void*>(p->logoutCallbackFn));
    if (NT_SUCCESS(status)) status = _Pointer(c, "pwmiRequestContext", p->pwmiRequestContext);
    if (NT_SUCCESS(status)) status = _Pointer(c, "Session", p->Session);
    if (NT_SUCCESS(status)) status = _Pointer(c, "temp", p->temp);
    c->level--;
    return status;
}

}  // namespace

// Walks the queue under its own lock, so that no entry is unlinked while it is printed. An empty
// queue, whose link points back to its head, writes nothing and returns success.
NTSTATUS Dump_AdapterSrbQueue(iSCSIHBAExtension* extension, dump_cursor* cursor)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The handler already holds the node lock here, so the order is node lock first, then
    // srbqLock. Code that takes both must keep that order or the two can deadlock.
    os_lock("Dump_AdapterSrbQueue", &extension->srbqLock);
    // The queue links the `link` member inside each srbExt, so the extension is recovered from the
    // member's address.
    for (PLIST_ENTRY link = extension->srbq.Flink; link != &extension->srbq && NT_SUCCESS(status); link = link->Flink)
        status = _SrbExt(cursor, CONTAINING_RECORD(link, srbExt, link));
    // The failure is dealt with here, while the lock is held, because the handler does not look at
    // the returned status.
    if (!NT_SUCCESS(status)) dump_text_truncated(cursor, status);
    os_unlock("Dump_AdapterSrbQueue", &extension->srbqLock);
    return status;
}

// Prints one login queue: a line with its name and address, then its records one level deeper. The
// name is only a label for the output; the queue is chosen by the pointer.
NTSTATUS Dump_AdapterLoginQueue(LoginQueue* queue, const char* name, dump_cursor* cursor)
{
    NTSTATUS status = STATUS_SUCCESS;
    // A queue whose lock is not set has not been made ready, so there is nothing that could be
    // walked under protection. This counts as success.
    if (queue->lock == NULL) return status;
    os_lock("Dump_AdapterLoginQueue", queue->lock);
    // An empty queue leaves no line at all, so a queue name absent from an untruncated dump means
    // that the queue had no records.
    if (queue->count != 0) status = _Pointer(cursor, name, queue);
    cursor->level++;
    // The walk follows the links to NULL and does not rely on the count, which only decides
    // whether the name line is written.
    for (plogin* p = queue->head; p != NULL && NT_SUCCESS(status); p = p->next) status = _Login(cursor, p);
    cursor->level--;
    if (!NT_SUCCESS(status)) dump_text_truncated(cursor, status);
    os_unlock("Dump_AdapterLoginQueue", queue->lock);
    return status;
}

// The bus calls this with the extension that IserVbdAttach registered as context and with the
// output buffer as data. It returns 0 in every case, so a dump cut short can be recognised from
// its text alone. The kind is ignored because the routine is registered for the dump event only.
int Dump_DbgDetailsHandler(ULONG kind, PVOID context, PVOID data)
{
    UNREFERENCED_PARAMETER(kind);
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    if (extension == NULL || data == NULL) return 0;
    // Registered when the adapter is found; until initialisation made the node and the
    // queues there is nothing to show.
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL) return 0;
    dump_cursor cursor;
    // No length comes with the callback, so the buffer is taken to be DUMP_BUFFER_SIZE bytes; the
    // caller must provide at least that much.
    dump_cursor_init(&cursor, static_cast<PCHAR>(data), DUMP_BUFFER_SIZE);
    dump_cursor* c = &cursor;
    c->level = 1;
    // Held from the first line to the last. The connection release code takes records off the
    // process and pending queues, and appends them to the recovery and hibernation queues, under
    // this same lock, so those changes wait until the dump is done. Each early return after this
    // point must release it.
    os_lock("Dump_DbgDetailsHandler", node->lock);
    NTSTATUS status = dump_text_append(c, "%*s iSER Device extension:%p\n", DUMP_INDENT(c), extension);
    c->level = 2;
    if (NT_SUCCESS(status)) status = _Extension(extension, c);
    if (NT_SUCCESS(status)) status = _DebugInfo(extension, c);
    if (NT_SUCCESS(status)) status = _Heading(c, "srbq");
    // When the fixed part already failed, the queues are not attempted: the cursor is told of the
    // truncation once and the lock is released before returning.
    if (!NT_SUCCESS(status)) {
        dump_text_truncated(c, status);
        os_unlock("Dump_DbgDetailsHandler", node->lock);
        return 0;
    }
    // The SRB entries go one level below the "srbq" heading just written. The login queues write
    // their own name line and raise the level themselves, so the level goes back to 2 for them.
    c->level = 3;
    Dump_AdapterSrbQueue(extension, c);
    c->level = 2;
    // The results are not checked, because each call reports its own truncation. One queue that
    // fails therefore does not keep the next from being tried.
    Dump_AdapterLoginQueue(&extension->hiberLoginq, "hiberLoginq", c);
    Dump_AdapterLoginQueue(&extension->loginq, "loginq", c);
    Dump_AdapterLoginQueue(&extension->loginPendingq, "loginPendingq", c);
    Dump_AdapterLoginQueue(&extension->loginProcessq, "loginProcessq", c);
    Dump_AdapterLoginQueue(&extension->recovery_loginq, "recovery_loginq", c);
    os_unlock("Dump_DbgDetailsHandler", node->lock);
    return 0;
}

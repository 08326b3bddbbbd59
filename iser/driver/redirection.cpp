// Target redirection: the new portal a Login Response names, the re-login there, and the
// parsers of the TargetAddress text.
#include "driver/login.h"
#include "driver/redirection.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace {

constexpr ULONG kIpv6TextLimit = 40;

int _HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    // Capital letters only: a portal written in lower case is refused.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

NTSTATUS HandleRedirection(iSCSIHBAExtension* adapter, iscsi_connection* connection, ULONG address_family,
                           ULONG64 ipv6_high, ULONG64 ipv6_low, ULONG ipv4_address, USHORT port)
{
    os_socket* osock = &connection->osock;
    auto* record = static_cast<plogin*>(osock->login);
    if (record == NULL) return STATUS_UNSUCCESSFUL;
    plogin* copy = AllocTargetLoginInfo(adapter, FALSE, NULL);
    if (copy == NULL) return STATUS_UNSUCCESSFUL;
    // The login ends here only if nothing else ended it (the attempt's one-second wait
    // may have given up); refused, the failure path closes the connection.
    os_lock(__func__, osock->locks[0]);
    const bool inProgress = (osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS) != 0;
    osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
    os_unlock(__func__, osock->locks[0]);
    if (!inProgress) {
        FreeTargetLoginInfo(adapter, copy);
        return STATUS_UNSUCCESSFUL;
    }
    *copy = *record;
    copy->finalStatus = 0;
    copy->IpType = address_family == ISCSI_ADDRESS_IPV6 ? 2 : 1;
    copy->TargetIpv6AddrHi = ipv6_high;
    copy->TargetIpv6AddrLo = ipv6_low;
    copy->TargetPort = port;
    copy->TargetIPAddr = ipv4_address;
    copy->preRedirectIP = record->TargetIPAddr;
    copy->preRedirectIPhi = record->TargetIpv6AddrHi;
    copy->preRedirectIPlo = record->TargetIpv6AddrLo;
    record->temp = copy;

    osock->timed_out = 1;
    iscsi_node* node = adapter->defaultInitiator;
    os_lock(__func__, node->lock);
    const NTSTATUS closed = MarkConnectionAsClosed(connection, 0, 1, QVISER_CLOSE_REDIRECTED);
    os_unlock(__func__, node->lock);
    if (closed == STATUS_SUCCESS)
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Connection closed to target %s : redirected to new target",
                                connection->session->target_name);

    record->loginCallbackFn = RedirectionCallback;
    LoginComplete(adapter, connection, record, LOGIN_STATUS_REDIRECTED);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Redirecting to ip address %lx port %lx\n",
                            static_cast<unsigned long>(ipv4_address), static_cast<unsigned long>(port));
    return STATUS_SUCCESS;
}

BOOLEAN RedirectionCallback(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    UNREFERENCED_PARAMETER(status);
    plogin* copy = record->temp;
    record->temp = NULL;
    if (connection != NULL) connection->osock.login = NULL;
    RemoveFromProcessLoginQ(adapter, record);
    if (copy == NULL) return FALSE;
    // The record lives on with its first target id; the copy leaves the slot alone.
    *record = *copy;
    // The copy was taken while the redirected attempt ran: its connection is on its way
    // out and must not be the one a later completion of this record falls back to.
    record->scratch1 = NULL;
    record->scratch2 = 0;
    copy->TargetId = PLOGIN_NO_TARGET_ID;
    FreeTargetLoginInfo(adapter, copy);
    QueueLoginOrEndIt(adapter, record);
    return FALSE;
}

int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length)
{
    // The text is NUL-separated items; two NULs end it.
    for (const char* p = text; p[0] != '\0' || p[1] != '\0'; ++p) {
        if (p[0] == '2' && p[1] == '6' && p[2] == '0') return 0;
        if (strncmp(p, key, key_length) != 0) continue;
        const char* from = p + key_length;
        const size_t length = strnlen(from, REDIRECT_VALUE_MAX + 1);
        // A value longer than a key value may be is refused, not cut.
        if (length > REDIRECT_VALUE_MAX) return 0;
        RtlCopyMemory(value, from, length);
        value[length] = '\0';
        return 1;
    }
    return 0;
}

int ConvertAsciiToInt(const char* text)
{
    bool negative = false;
    if (*text == '-') {
        negative = true;
        text++;
    }
    // The peer writes the digits: a number beyond an int saturates instead of overflowing.
    LONG64 value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -value : value);
}

BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address)
{
    *address = 0;
    ULONG value = 0;
    ULONG octet = 0;
    ULONG digits = 0;
    ULONG parts = 0;
    for (ULONG i = 0; i <= length; ++i) {
        if (i == length || text[i] == '.') {
            if (digits == 0 || octet > 255 || parts == 4) return FALSE;
            value |= octet << (8 * parts);
            ++parts;
            octet = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            octet = octet * 10 + static_cast<ULONG>(text[i] - '0');
            ++digits;
        } else {
            return FALSE;
        }
    }
    if (parts != 4) return FALSE;
    *address = value;
    return TRUE;
}

BOOLEAN ConvertIpv6TextToAddress(const char* text, ULONG length, ULONG64* high, ULONG64* low)
{
    *high = *low = 0;
    if (length >= kIpv6TextLimit) return FALSE;
    ULONG colons = 0;
    for (ULONG i = 0; i < length; i++)
        if (text[i] == ':') colons++;
    if (colons >= 8) return FALSE;
    // Groups before and after the one "::".
    USHORT groups[8] = {};
    ULONG before = 0;
    ULONG after = 0;
    USHORT tail[8] = {};
    bool gap = false;
    ULONG i = 0;
    while (i < length) {
        if (text[i] == ':' && i + 1 < length && text[i + 1] == ':') {
            if (gap) return FALSE;
            gap = true;
            i += 2;
            continue;
        }
        if (text[i] == ':') {
            // A single colon only separates two groups.
            if (i == 0 || i + 1 == length) return FALSE;
            i++;
            continue;
        }
        ULONG groupValue = 0;
        ULONG digits = 0;
        for (; i < length && text[i] != ':'; i++, digits++) {
            const int d = _HexDigit(text[i]);
            if (d < 0 || digits == 4) return FALSE;
            groupValue = groupValue * 16 + static_cast<ULONG>(d);
        }
        if (before + after == 8) return FALSE;
        if (gap)
            tail[after++] = static_cast<USHORT>(groupValue);
        else
            groups[before++] = static_cast<USHORT>(groupValue);
    }
    if (!gap && before != 8) return FALSE;
    if (gap && before + after > 7) return FALSE;
    for (ULONG k = 0; k < after; k++) groups[8 - after + k] = tail[k];
    ULONG64 h = 0;
    ULONG64 l = 0;
    for (int k = 0; k < 4; k++) {
        h = (h << 16) | groups[k];
        l = (l << 16) | groups[4 + k];
    }
    if ((h == 0 && l == 1) || h >= 0xFF00000000000000ULL) return FALSE;
    *high = h;
    *low = l;
    return TRUE;
}

// What the iSCSI library asks of the driver when a Login Response redirects the login.
//
// TODO(routes, addresses, links and redirection): the redirection itself, the key
// capture and the address parsers. Until then a redirection is refused and no key or
// address is understood.
#include "iscsi/driver_services.h"

NTSTATUS HandleRedirection(iSCSIHBAExtension* adapter, iscsi_connection* connection, ULONG address_family,
                           ULONG64 ipv6_high, ULONG64 ipv6_low, ULONG ipv4_address, USHORT port)
{
    UNREFERENCED_PARAMETER(adapter);
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(address_family);
    UNREFERENCED_PARAMETER(ipv6_high);
    UNREFERENCED_PARAMETER(ipv6_low);
    UNREFERENCED_PARAMETER(ipv4_address);
    UNREFERENCED_PARAMETER(port);
    return STATUS_UNSUCCESSFUL;
}

int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length)
{
    UNREFERENCED_PARAMETER(text);
    UNREFERENCED_PARAMETER(key);
    UNREFERENCED_PARAMETER(value);
    UNREFERENCED_PARAMETER(key_length);
    return 0;
}

BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address)
{
    UNREFERENCED_PARAMETER(text);
    UNREFERENCED_PARAMETER(length);
    *address = 0;
    return FALSE;
}

BOOLEAN ConvertIpv6TextToAddress(const char* text, ULONG length, ULONG64* high, ULONG64* low)
{
    UNREFERENCED_PARAMETER(text);
    UNREFERENCED_PARAMETER(length);
    *high = *low = 0;
    return FALSE;
}

// Target redirection: the completion routine of a redirected record and the parsers of
// the TargetAddress text (the library-facing calls are in iscsi/driver_services.h).
#pragma once

#include "iscsi/driver_services.h"

// The longest key value a Login Response may carry (RFC 7143: 255 bytes).
constexpr ULONG REDIRECT_VALUE_MAX = 255;

BOOLEAN RedirectionCallback(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
int ConvertAsciiToInt(const char* text);

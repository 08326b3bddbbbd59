// The debug-detail dump.
//
// TODO(iSER driver debug-detail dump): the text of the extension, srbq and the login
// queues. Until then the dump writes nothing.
#include "driver/debug_dump.h"

int Dump_DbgDetailsHandler(ULONG kind, PVOID context, PVOID data)
{
    UNREFERENCED_PARAMETER(kind);
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(data);
    return 0;
}

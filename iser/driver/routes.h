// Links and addresses as the frame and the bus attachment reach them.
#pragma once

#include <netioapi.h>

#include "driver/hba.h"

// The unicast address-change notification of the adapter.
void IpAddressChangeCallback(PVOID callerContext, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);
// A link change the bus reported (or the link state read at start).
void iscsi_intr_link_change(iSCSIHBAExtension* adapter, UCHAR link, ULONG speed, ULONG value, UCHAR extra);

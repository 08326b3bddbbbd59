// The private SRB I/O control interface ("Qviscsi").
#pragma once

#include "driver/hba.h"

// Sets the SRB's status.
void qviSpPrivateIoctl(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb);

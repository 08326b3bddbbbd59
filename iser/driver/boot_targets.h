// Boot targets from the iBFT, as the frame calls them.
#pragma once

#include "driver/hba.h"

// The locate step alone: whether the system firmware holds an iBFT.
BOOLEAN IsIbftPresent(void);
// Locates and parses the iBFT and sets up the boot login; 0 on success.
NTSTATUS QviscsiIbftInit(iSCSIHBAExtension* extension);
void DestroyBootRecv(void);

// The iSER driver's debug-detail dump, callback kind 6 of the bus.
#pragma once

#include "driver/hba.h"

int Dump_DbgDetailsHandler(ULONG kind, PVOID context, PVOID data);

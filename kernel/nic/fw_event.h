// The firmware event queue: its DPC and the decoder of the port messages it carries.
#pragma once

#include <wdm.h>

#include <g7_formats.h>

struct CommonCtx;

// Walks the firmware event queue (Context: the queue's NicRespQue) and re-arms it.
KDEFERRED_ROUTINE G7Nic_FwEventQueDpcHandler;

// Applies a firmware port reply (Reply: the reply's first byte) to the adapter's link.
NTSTATUS G7Nic_HandleFwPortMsg(CommonCtx* Common, const UCHAR* Reply, ULONG Reserved, const char* Caller);

// The kernel-mode interface drivers see: the stand-in for the Windows kernel, HAL and
// run-time library. Only what the drivers use is declared.
#pragma once

#include "nt/types.h"
#include "nt/status.h"
#include "nt/list.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/seh.h"
#include "nt/exlist.h"
#include "nt/ob.h"
#include "nt/rtl.h"
#include "nt/rtl_string.h"
#include "nt/io.h"
#include "nt/csq.h"
#include "nt/mm.h"
#include "nt/security_descriptor.h"
#include "nt/section.h"
#include "nt/registry.h"
#include "nt/registers.h"
#include "nt/interrupt.h"
#include "nt/dma.h"

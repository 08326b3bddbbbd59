#pragma once
#include "nt/status.h"

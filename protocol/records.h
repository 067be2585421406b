// The records of the Ostrak binary protocol: their layouts (layouts.h),
// their byte order and codec (byte_order.h), and the table of their types
// (record_types.h).
#pragma once

#include "byte_order.h"
#include "layouts.h"
#include "record_types.h"

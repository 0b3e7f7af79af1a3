// The common helpers of the library, all of them: include the focused header a source
// file needs, or this one for every one of them. Either way it comes first in the file.
#ifndef KANDREL_KANDREL_H
#define KANDREL_KANDREL_H

#include "common/arguments.h"
#include "common/exact.h"
#include "common/group_loops.h"
#include "common/interrupts.h"
#include "common/lanes.h"
#include "common/tiles.h"

#endif

// The monitoring scope of this module.
#pragma once

#include "platform/monitor/monitor.h"

namespace nyrda::kvmetainfo {

monitor::Scope& mon();

}  // namespace nyrda::kvmetainfo

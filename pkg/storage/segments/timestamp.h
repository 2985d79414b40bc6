// A pointer's timestamps as times.
//
// ConvertTime gives the zero time for an absent timestamp, else the
// timestamp's instant. One outside the protocol's range (a satellite may send
// anything) is still taken as it stands, with the warning "Failed converting
// timestamp %v: %v"; whole seconds carried out of its nanoseconds saturate at
// the ends of the 64-bit range instead of overflowing.
//
// Any thread may call it.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "platform/time/time.h"

namespace nyrda::segments {

Time ConvertTime(const google::protobuf::Timestamp* ts);

}  // namespace nyrda::segments

// Time values of the recovery layer: the stack's one instant type.
#pragma once

#include "corvalis/common/clock.h"

namespace corvalis::quic {

using corvalis::ContinuousClock;
using corvalis::Duration;
using corvalis::Instant;
using corvalis::latestInstant;
using corvalis::toNanoseconds;

}  // namespace corvalis::quic

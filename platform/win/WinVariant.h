// A property's VARIANT as the seam's Variant, by the rules that WinWmi.h states.
#pragma once

#include "platform/win/WinHeaders.h"

namespace platform::win {

Variant FromWinVariant(const VARIANT& v);

}  // namespace platform::win

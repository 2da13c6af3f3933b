// Our Dcb and the Win32 DCB, field for field. To Windows, the one- and two-bit flags keep only
// the bits their fields have, and DCBlength is the size of the Win32 structure, the only size
// that field can mean to Windows; from Windows, every field as it is.
#pragma once

#include "platform/win/WinHeaders.h"

namespace platform::win {

DCB ToWinDcb(const Dcb& d);
void FromWinDcb(const DCB& w, Dcb& d);

}  // namespace platform::win

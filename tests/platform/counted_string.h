// A counted string over a std::u16string that outlives it (the kernel's strings do not
// own their text).
#pragma once

#include <string>

#include <wdm.h>

namespace g7test {

inline UNICODE_STRING Counted(const std::u16string& s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<char16_t*>(s.data());
    u.Length = u.MaximumLength = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    return u;
}
UNICODE_STRING Counted(std::u16string&&) = delete;  // the string must outlive the counted one

}  // namespace g7test

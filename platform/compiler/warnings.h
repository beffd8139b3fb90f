#pragma once
// GCC 12 at -O2 and -O3 reports -Wrestrict ("__builtin_memcpy ... may
// overlap") inside std::string when it inlines operator+ of a literal and a
// temporary string, or the assignment of a one-character literal
// (char_traits::copy reached through basic_string::_M_replace): a false
// positive of the compiler, GCC bugs 105329 and 105651, fixed in later
// releases. The code is correct; these two marks silence that one warning
// around the statements where GCC 12 raises it, and nowhere else.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KESTRUNE_GCC12_STRING_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KESTRUNE_GCC12_STRING_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
#define KESTRUNE_GCC12_STRING_RESTRICT_END
#endif

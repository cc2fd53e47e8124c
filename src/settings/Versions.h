// Version texts of the library and of the common libraries it carries, as the
// log header shows them.
#pragma once

// The library's own version (the text of ksGetVersion), and the only place
// it is written: the build reads it from this line for the package files
// and the shared object's names.
inline constexpr const char kKestovaVersion[] = "8.1.000.11";
// Default of time_recon_zr in milliseconds.
inline constexpr const char kTimeReconZrDefault[] = "2000";

inline constexpr const char kServiceLibVersion[] = "8.1.300.04 MT";
inline constexpr const char kThreadLibVersion[] = "8.1.300.00";
inline constexpr const char kCommonLibVersion[] = "8.1.300.18 C2 MT-Safe";
inline constexpr const char kCfgServerLibVersion[] = "8.1.300.06";
inline constexpr const char kLogLibVersion[] = "8.1.300.07 MT";
inline constexpr const char kMessageLibVersion[] = "8.1.300.00";
inline constexpr const char kTamberLibVersion[] = "8.1.300.06";

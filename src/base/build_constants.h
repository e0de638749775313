#pragma once
// The constants that the packaging build bakes in (see cmake/build_info.cmake).
// PRESENT is false in a development build, which then has neither constant; a null pointer
// counts as a constant that is not defined.
namespace corvalen::build {
extern const bool PRESENT;
extern const char* const BUILD_ID;
extern const char* const BUILD_CHANNEL;
}  // namespace corvalen::build

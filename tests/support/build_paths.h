#pragma once
// Where the tests find the checkout and the build: the built program, the checkout's root and the
// test data. Only build_paths.cpp is compiled with these paths, so that the compiler cache serves
// every other test unit to every checkout alike.
#include <string>

namespace corvalen::test {

std::string built_program_path();  // the built `corvalen`
std::string checkout_dir();        // the root of the checkout the build was made from
std::string test_data_dir();       // tests/data of that checkout

}  // namespace corvalen::test

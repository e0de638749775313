/*
 * Hands out the paths baked in as macros at compile time, as strings.
 */
#include "support/build_paths.h"

namespace corvalen::test {

std::string built_program_path() { return CORVALEN_BINARY_PATH; }
std::string checkout_dir() { return CORVALEN_SOURCE_DIR; }
std::string test_data_dir() { return CORVALEN_TEST_DATA_DIR; }

}  // namespace corvalen::test

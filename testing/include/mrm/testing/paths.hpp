#pragma once
// Where the checkout, its test data, the build tree and the programs the tests start are. The
// values are compiled into one generated file of the build tree, not into the command line of every
// test file, so a clone in another folder compiles the test files to the same objects (and hits the
// compiler cache) and only that one file differs.
namespace mrm::testing::paths {
extern const char* const source_dir;
extern const char* const testdata_dir;
extern const char* const binary_dir;
extern const char* const fake_acp_agent;  // the fake ACP agent program
extern const char* const mrm_exe;         // the console companion
extern const char* const level_meter;     // another program's level meter, for the sound-server tests
}  // namespace mrm::testing::paths

#define MRM_SOURCE_DIR (::mrm::testing::paths::source_dir)
#define MRM_TESTDATA_DIR (::mrm::testing::paths::testdata_dir)
#define MRM_BINARY_DIR (::mrm::testing::paths::binary_dir)
#define MRM_FAKE_ACP_AGENT (::mrm::testing::paths::fake_acp_agent)
#define MRM_EXE (::mrm::testing::paths::mrm_exe)
#define MRM_LEVEL_METER (::mrm::testing::paths::level_meter)

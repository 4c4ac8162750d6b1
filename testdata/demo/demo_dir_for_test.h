// Where tests find the demo model that the default build generates: the
// build directory named by ZELVAR_BUILD (the test runner sets it), else the
// current directory, then testdata/demo.
#ifndef TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_

#include <cstdlib>
#include <string>

namespace zelvar {
namespace demo {

inline std::string DemoDir() {
  const char* build = std::getenv("ZELVAR_BUILD");
  return std::string(build != nullptr ? build : ".") + "/testdata/demo";
}

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_

// Where tests find the demo model that the default build generates: the
// build directory named by ZELVAR_BUILD (the test runner sets it), else the
// current directory, then testdata/demo. Also a copy of the model with one
// file missing or cut short, for the programs' tests of broken models.
#ifndef TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelvar {
namespace demo {

inline std::string DemoDir() {
  const char* build = std::getenv("ZELVAR_BUILD");
  return std::string(build != nullptr ? build : ".") + "/testdata/demo";
}

// Copies the demo model's files (the parameter file and every file it names
// through "$model_path") into `dir`, created when missing, and then removes
// `broken` from the copy (keep_bytes < 0) or cuts it to its first
// keep_bytes bytes. Run the programs with --morwick_path=<dir>.
inline void CopyDemoModel(const std::string& dir, const std::string& broken,
                          long keep_bytes) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  for (const char* file : {"morwick.ascii_proto", "acoustic.mdl", "graph.fst",
                           "words.txt", "options.conf", "vad.conf"}) {
    fs::copy_file(DemoDir() + "/" + file, dir + "/" + file,
                  fs::copy_options::overwrite_existing);
  }
  const std::string path = dir + "/" + broken;
  if (keep_bytes < 0) {
    fs::remove(path);
  } else {
    fs::resize_file(path, static_cast<std::uintmax_t>(keep_bytes));
  }
}

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_DIR_FOR_TEST_H_

// Writes the demo model and its sample audio into the directory given as the
// only argument (created when missing).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "testdata/demo/demo_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: make_demo_model <output-directory>\n";
    return 1;
  }
  const std::string dir = argv[1];
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "make_demo_model: cannot create " << dir << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    zelvar::demo::WriteDemoModel(dir);
  } catch (const std::exception& e) {
    std::cerr << "make_demo_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

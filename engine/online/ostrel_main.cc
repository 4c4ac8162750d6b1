// The single-file recognizer `ostrel` (see engine/online/ostrel.h).
#include "engine/online/ostrel.h"

int main(int argc, char** argv) { return zelvar::OstrelMain(argc, argv); }

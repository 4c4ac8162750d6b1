// The batch decoding tool `harvik` (see engine/online/harvik.h).
#include "engine/online/harvik.h"

int main(int argc, char** argv) { return HarvikMain(argc, argv); }

// The vordad program: the whole run lives in server/vordad.
#include "server/vordad.h"

int main(int argc, char** argv) { return VordadProtocol::vordadMain(argc, argv); }

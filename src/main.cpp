// Process entry of kestrix-cloud; the command line lives in src/cloud/cli/.
#include "cloud/cli/cli.h"

int main(int argc, char** argv) { return KestrixMain(argc, argv); }

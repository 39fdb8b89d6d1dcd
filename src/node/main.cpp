// The node program.
#include "node/noderuntime.h"

int main(int argc, char** argv) { return CNodeRuntime::run(argc, argv); }

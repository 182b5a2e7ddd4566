#include "updater/update.h"

int main(int argc, char** argv) { return update::RunUpdate(argc, argv, RealTransferApi()); }

#include "globals.h"

std::string localpath;

#include "common/jsregex.h"

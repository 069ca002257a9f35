#include "common/jstext.h"

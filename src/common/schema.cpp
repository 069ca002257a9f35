#include "common/schema.h"

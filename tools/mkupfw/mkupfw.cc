#include "mkupfw.h"

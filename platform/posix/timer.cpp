#include "platform/posix/internal.h"
